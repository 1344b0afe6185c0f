/*
 * Admits metric collectors under unique, well-formed names and merges what they produce into one
 * sorted, checked result. Register validates the names a collector describes before storing it;
 * Gather copies the collector list, runs each collector, then sorts and checks families and
 * series. The mutex covers just the name and collector lists, so collection itself runs unlocked.
 * One problem along the way is enough to turn the whole gather into a failure, whose text lists
 * everything noted.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/format.h"

namespace tavrel::metrics {
namespace {

// A digit may not come first: "http_2xx" passes, "2xx" does not.
bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Stricter than for metric names: no colon, and a leading double underscore is refused, while "_a"
// passes.
bool ValidLabelName(std::string_view n) {
  if (n.empty() || n.starts_with("__")) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The timestamp is compared last, so series with equal labels but different timestamps still have
// an order.
bool LabelsLess(const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
  const size_t n = std::min(a.label.size(), b.label.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.label[i].value != b.label[i].value) return a.label[i].value < b.label[i].value;
    if (a.label[i].name != b.label[i].name) return a.label[i].name < b.label[i].name;
  }
  if (a.label.size() != b.label.size()) return a.label.size() < b.label.size();
  return a.timestamp_ms < b.timestamp_ms;
}

// Sorts series by their label values (then names, then timestamp). The values of each series
// are joined into one key (all keys in one buffer), so that a comparison is a single memcmp.
void SortSeries(std::vector<prometheus::ClientMetric>& ms) {
  if (ms.size() < 2) return;
  std::string buf;
  // Offset and length of each key rather than views, because buf may reallocate while it grows.
  // Values "a" and "b" give the four bytes a, NUL, b, NUL; as the first key that is span {0, 4},
  // and the next key starts at 4.
  std::vector<std::pair<size_t, size_t>> spans(ms.size());
  for (size_t i = 0; i < ms.size(); ++i) {
    spans[i].first = buf.size();
    // A separator below every byte a value may hold keeps shorter values first.
    for (const auto& l : ms[i].label) buf.append(l.value).push_back('\0');
    spans[i].second = buf.size() - spans[i].first;
  }
  const auto key = [&](size_t i) {
    return std::string_view(buf).substr(spans[i].first, spans[i].second);
  };
  // Sorting indices leaves the series in place, so LabelsLess can still read them on a tie; each
  // series is then moved once.
  std::vector<uint32_t> order(ms.size());
  for (size_t i = 0; i < ms.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const auto ka = key(a), kb = key(b);
    if (ka != kb) return ka < kb;
    return LabelsLess(ms[a], ms[b]);
  });
  std::vector<prometheus::ClientMetric> sorted;
  sorted.reserve(ms.size());
  for (const auto i : order) sorted.push_back(std::move(ms[i]));
  ms = std::move(sorted);
}

std::string DescribeSeries(const prometheus::MetricFamily& f, const prometheus::ClientMetric& m) {
  std::string s = base::Quote(f.name) + " {";
  for (const auto& l : m.label) s += " " + l.name + "=" + base::Quote(l.value);
  return s + " }";
}

// Checks one family; appends a line per problem.
void Check(const prometheus::MetricFamily& f, std::vector<std::string>& errs) {
  if (!ValidMetricName(f.name)) {
    errs.push_back("collected metric family has an invalid name " + base::Quote(f.name));
    return;
  }
  for (size_t i = 0; i < f.metric.size(); ++i) {
    const auto& m = f.metric[i];
    for (const auto& l : m.label) {
      if (!ValidLabelName(l.name)) {
        errs.push_back("collected metric " + DescribeSeries(f, m) + " has an invalid label name");
      } else if (!base::ValidUTF8(l.value)) {
        errs.push_back("collected metric " + DescribeSeries(f, m) +
                       " has a label value that is not valid UTF-8");
      }
    }
    // Equal series are neighbours after SortSeries, so looking one back finds a repeat. The same
    // labels with a later timestamp pass.
    if (i > 0 && !LabelsLess(f.metric[i - 1], m)) {
      errs.push_back("collected metric " + DescribeSeries(f, m) +
                     " was collected before with the same name and label values");
    }
  }
}

}  // namespace

// Each part is preceded by its size as four bytes in host order, so boundaries count: "ab", "c"
// and "a", "bc" give different keys. Label names are left out, and the same values in another
// order give another key.
std::string ExemplarKey(std::string_view family,
                        const std::vector<prometheus::ClientMetric::Label>& labels) {
  std::string key;
  const auto append = [&key](std::string_view v) {
    const auto n = static_cast<uint32_t>(v.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n).append(v);
  };
  append(family);
  for (const auto& l : labels) append(l.value);
  return key;
}

base::Status Registry::Register(std::shared_ptr<const Collector> c) {
  std::vector<Desc> descs;
  c->Describe(descs);
  std::lock_guard lk(mu_);
  // Names gather here and reach names_ only once all have passed, so a refused collector leaves
  // the registry unchanged. The list also catches a collector that describes one name twice.
  std::vector<std::string> added;
  for (const auto& d : descs) {
    if (!ValidMetricName(d.name)) {
      return base::Fail("invalid metric name " + base::Quote(d.name));
    }
    for (const auto& l : d.label_names) {
      if (!ValidLabelName(l)) {
        return base::Fail("invalid label name " + base::Quote(l) + " in " + base::Quote(d.name));
      }
    }
    const bool taken = std::find(names_.begin(), names_.end(), d.name) != names_.end() ||
                       std::find(added.begin(), added.end(), d.name) != added.end();
    if (taken) {
      return base::Fail("duplicate metrics collector registration attempted: " +
                        base::Quote(d.name));
    }
    added.push_back(d.name);
  }
  names_.insert(names_.end(), added.begin(), added.end());
  collectors_.push_back(std::move(c));
  return {};
}

base::Result<Gathered> Registry::Gather(Exemplars exemplars) const {
  std::vector<std::shared_ptr<const Collector>> cs;
  {
    std::lock_guard lk(mu_);
    // The copied pointers keep the collectors alive while they run; one registered after this
    // point appears in a later gather.
    cs = collectors_;
  }
  Gathered all;
  std::vector<std::string> errs;
  for (const auto& c : cs) {
    try {
      if (auto st = c->Collect(all); !st) errs.push_back(st.error().Text());
      if (exemplars == Exemplars::kCollect) c->CollectExemplars(all.exemplars);
    } catch (const std::exception& e) {
      errs.push_back(std::string("collect: ") + e.what());
    }
  }
  // Empty families go before the duplicate test, so a family without series cannot clash with a
  // filled one of the same name.
  std::erase_if(all, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (size_t i = 0; i < all.size(); ++i) {
    auto& f = all[i];
    if (i > 0 && all[i - 1].name == f.name) {
      errs.push_back("collected metric family " + base::Quote(f.name) + " was collected twice");
      continue;
    }
    SortSeries(f.metric);
    Check(f, errs);
  }
  if (!errs.empty()) {
    std::string text = std::to_string(errs.size()) + " error(s) occurred:";
    for (const auto& e : errs) text += "\n* " + e;
    return base::Fail(std::move(text));
  }
  return all;
}

}  // namespace tavrel::metrics
