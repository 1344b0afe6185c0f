// JSON forms of the records and cluster messages, and the small conversions of the store.
#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "store/store.h"

#include "dialog_record.h"

namespace tavrel::store {
namespace {

using JSON = nlohmann::ordered_json;

// Cluster payloads are a few hundred bytes; anything far larger is not one of ours.
constexpr size_t kMaxPayload = 1 << 20;

// Compact output on one line. Bytes that are not valid UTF-8 are written as the replacement
// character; with the default handler, dump would throw on them.
std::string Dump(const JSON& j) {
  return j.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

// An empty list is written as null, which ObjectReader treats like a missing key, so the field
// then keeps the value it had.
JSON ListOrNull(const std::vector<std::string>& v) {
  return v.empty() ? JSON(nullptr) : JSON(v);
}

JSON CodecJSON(const CodecInfo& c) {
  JSON j = JSON::object();
  j["name"] = c.name;
  j["clock_rate"] = c.clock_rate;
  return j;
}

// Reads the fields of one JSON object: a missing or null key leaves the field at its value,
// a key of the wrong kind fails the whole decode.
class ObjectReader {
 public:
  // Keeps a reference to obj and a view of what, so both must outlive the reader.
  ObjectReader(const JSON& obj, std::string_view what) : obj_(obj), what_(what) {}

  // The first error sticks: once err_ is set, Find returns null and the remaining reads do
  // nothing. A caller can therefore read its fields in a row and check once at the end.
  bool OK() const { return err_.empty(); }
  base::Error Error() const { return base::Error("decode " + std::string(what_) + ": " + err_); }

  // Into a std::string or a base::SharedText.
  template <typename S>
  void Text(const char* key, S& out) {
    const JSON* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Bad(key, "a string");
    out = v->get_ref<const std::string&>();
  }

  template <typename T>
  void Integer(const char* key, T& out) {
    const JSON* v = Find(key);
    if (v == nullptr) return;
    if (!IntegerValue(*v, out)) Bad(key, "an integer in range");
  }

  // Builds the list aside and assigns it only when every element fits, so a bad element leaves out
  // as it was. A null element becomes an empty string.
  void TextList(const char* key, std::vector<std::string>& out) {
    const JSON* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Bad(key, "a list of strings");
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const JSON& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get_ref<const std::string&>());
      } else {
        return Bad(key, "a list of strings");
      }
    }
    out = std::move(list);
  }

  // As with TextList, out is replaced only when the whole map has been read.
  void PTMap(const char* key, std::map<uint8_t, CodecInfo>& out) {
    const JSON* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Bad(key, "an object");
    std::map<uint8_t, CodecInfo> m;
    for (const auto& [k, e] : v->items()) {
      uint8_t pt = 0;
      auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), pt);
      // The whole key must be a number that fits uint8_t: "96" passes, "256" is out of range, "-1"
      // does not parse as unsigned, and "9x" stops before its end. Leading zeros pass, so "7" and
      // "07" name the same entry and the later one wins.
      if (k.empty() || ec != std::errc() || p != k.data() + k.size()) {
        return Bad(key, "payload types as decimal keys from 0 to 255");
      }
      CodecInfo c;
      // A null codec is kept as a default CodecInfo under its payload type instead of failing the
      // decode.
      if (!e.is_null()) {
        if (!e.is_object()) return Bad(key, "codec objects");
        ObjectReader r(e, what_);
        r.Text("name", c.name);
        r.Integer("clock_rate", c.clock_rate);
        if (!r.OK()) {
          // Takes the inner err_ and not Error(), which would repeat the "decode" prefix. A bad
          // rate for type 96 reads "pt_map.96: key clock_rate: want an integer in range".
          err_ = std::string(key) + "." + k + ": " + r.err_;
          return;
        }
      }
      m[pt] = std::move(c);
    }
    out = std::move(m);
  }

 private:
  const JSON* Find(const char* key) {
    // Stops later reads after a failure, so the first message is not overwritten.
    if (!OK()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void Bad(const char* key, std::string_view want) {
    err_ = std::string("key ") + key + ": want " + std::string(want);
  }

  template <typename T>
  static bool IntegerValue(const JSON& v, T& out) {
    // The parser stores non-negative integers as unsigned, and is_number_integer() is true for
    // those too, so this test comes first. It also keeps values above the int64_t maximum from
    // being read as signed. For a uint8_t field, 255 passes and 300 is refused.
    if (v.is_number_unsigned()) {
      const auto n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(n);
      return true;
    }
    // A parsed number that gets here is negative, so an unsigned field refuses it. A number
    // written with a fraction or exponent, such as 1.0, is in neither branch and fails.
    if (v.is_number_integer()) {
      const auto n = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) return false;
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return false;
      }
      out = static_cast<T>(n);
      return true;
    }
    return false;
  }

  const JSON& obj_;
  std::string_view what_;
  std::string err_;
};

// Parses text that must hold one JSON object; never throws.
base::Result<JSON> ParseObject(std::string_view text, std::string_view what) {
  const std::string prefix = "decode " + std::string(what) + ": ";
  // Checked before parsing, so an oversized text costs no parse; exactly 1048576 bytes still pass.
  if (text.size() > kMaxPayload) return base::Fail(prefix + "payload too large");
  JSON j;
  try {
    // With the last argument false, a syntax error gives a discarded value, tested below, instead
    // of an exception.
    j = JSON::parse(text.begin(), text.end(), nullptr, false);
  } catch (const JSON::exception& e) {
    return base::Fail(prefix + e.what());
  }
  if (j.is_discarded()) return base::Fail(prefix + "not valid JSON");
  if (!j.is_object()) return base::Fail(prefix + "not a JSON object");
  return j;
}

// Parses text, then lets fill copy the known keys into a fresh T. Keys that fill does not ask for
// are ignored, and a T filled in part is dropped when any read failed.
template <typename T, typename Fill>
base::Result<T> Decode(std::string_view text, std::string_view what, Fill fill) {
  auto j = ParseObject(text, what);
  if (!j) return tl::unexpected(j.error());
  ObjectReader r(*j, what);
  T out;
  fill(r, out);
  if (!r.OK()) return tl::unexpected(r.Error());
  return out;
}

}  // namespace

// The keys come out in the order they are set here, since ordered_json keeps insertion order. They
// must match the keys read in RTPMetaFromJSON; the other ToJSON functions are paired with their
// readers in the same way.
std::string ToJSON(const RTPMeta& m) {
  JSON j = JSON::object();
  j["src_ip"] = m.src_ip;
  j["media_addr"] = m.media_addr;
  j["registered_at"] = m.registered_at;
  return Dump(j);
}

// The instants are plain integers here: ToDialogDTO has already turned them into nanoseconds, with
// 0 for an unset one.
std::string ToJSON(const DialogDTO& d) {
  JSON j = JSON::object();
  j["call_id"] = d.call_id;
  j["from_tag"] = d.from_tag;
  j["to_tag"] = d.to_tag;
  j["state"] = d.state;
  j["from_host"] = d.from_host;
  j["to_host"] = d.to_host;
  j["invite_at"] = d.invite_at;
  j["ringing_at"] = d.ringing_at;
  j["answer_at"] = d.answer_at;
  j["bye_at"] = d.bye_at;
  j["end_at"] = d.end_at;
  j["updated_at"] = d.updated_at;
  j["cancel_at"] = d.cancel_at;
  j["invite_cseq"] = d.invite_cseq;
  return Dump(j);
}

std::string ToJSON(const PortsNewMsg& m) {
  JSON j = JSON::object();
  j["call_id"] = m.call_id.View();
  j["addrs"] = ListOrNull(m.addrs);
  j["ttl_seconds"] = m.ttl_seconds;
  j["src_ip"] = m.src_ip;
  j["dst_ip"] = m.dst_ip;
  j["from_domain"] = m.from_domain;
  j["to_domain"] = m.to_domain;
  // An empty map is written as null, like an empty list, and PTMap leaves its field alone on
  // reading it.
  if (m.pt_map.empty()) {
    j["pt_map"] = nullptr;
  } else {
    JSON pt = JSON::object();
    // JSON object keys are strings, so the payload type is written in decimal: 96 becomes "96",
    // the form PTMap parses back.
    for (const auto& [type, codec] : m.pt_map) pt[std::to_string(type)] = CodecJSON(codec);
    j["pt_map"] = std::move(pt);
  }
  j["side"] = m.side;
  j["direction"] = m.direction;
  return Dump(j);
}

std::string ToJSON(const CallStateMsg& m) {
  JSON j = JSON::object();
  j["call_id"] = m.call_id.View();
  j["state"] = m.state;
  j["at"] = m.at;
  return Dump(j);
}

std::string ToJSON(const CallEndedMsg& m) {
  JSON j = JSON::object();
  j["call_id"] = m.call_id;
  j["addrs"] = ListOrNull(m.addrs);
  return Dump(j);
}

base::Result<RTPMeta> RTPMetaFromJSON(std::string_view text) {
  return Decode<RTPMeta>(text, "RTPMeta", [](ObjectReader& r, RTPMeta& m) {
    r.Text("src_ip", m.src_ip);
    r.Text("media_addr", m.media_addr);
    r.Integer("registered_at", m.registered_at);
  });
}

// A missing instant keeps the DTO's own value. The result still holds nanosecond counts;
// FromDialogDTO turns them into instants.
base::Result<DialogDTO> DialogDTOFromJSON(std::string_view text) {
  return Decode<DialogDTO>(text, "dialog", [](ObjectReader& r, DialogDTO& d) {
    r.Text("call_id", d.call_id);
    r.Text("from_tag", d.from_tag);
    r.Text("to_tag", d.to_tag);
    r.Integer("state", d.state);
    r.Text("from_host", d.from_host);
    r.Text("to_host", d.to_host);
    r.Integer("invite_at", d.invite_at);
    r.Integer("ringing_at", d.ringing_at);
    r.Integer("answer_at", d.answer_at);
    r.Integer("bye_at", d.bye_at);
    r.Integer("end_at", d.end_at);
    r.Integer("updated_at", d.updated_at);
    r.Integer("cancel_at", d.cancel_at);
    r.Integer("invite_cseq", d.invite_cseq);
  });
}

// Fails as a whole on one key of the wrong kind, while absent or null keys are accepted, the call
// id included.
base::Result<PortsNewMsg> PortsNewMsgFromJSON(std::string_view text) {
  return Decode<PortsNewMsg>(text, "PortsNewMsg", [](ObjectReader& r, PortsNewMsg& m) {
    r.Text("call_id", m.call_id);
    r.TextList("addrs", m.addrs);
    r.Integer("ttl_seconds", m.ttl_seconds);
    r.Text("src_ip", m.src_ip);
    r.Text("dst_ip", m.dst_ip);
    r.Text("from_domain", m.from_domain);
    r.Text("to_domain", m.to_domain);
    r.PTMap("pt_map", m.pt_map);
    r.Text("side", m.side);
    r.Text("direction", m.direction);
  });
}

base::Result<CallStateMsg> CallStateMsgFromJSON(std::string_view text) {
  return Decode<CallStateMsg>(text, "CallStateMsg", [](ObjectReader& r, CallStateMsg& m) {
    r.Text("call_id", m.call_id);
    r.Text("state", m.state);
    r.Integer("at", m.at);
  });
}

base::Result<CallEndedMsg> CallEndedMsgFromJSON(std::string_view text) {
  return Decode<CallEndedMsg>(text, "CallEndedMsg", [](ObjectReader& r, CallEndedMsg& m) {
    r.Text("call_id", m.call_id);
    r.TextList("addrs", m.addrs);
  });
}

// The unset instant is mapped to 0 explicitly, and NanoToTime maps 0 back, so "not set" survives
// the round trip whatever base::ToUnixNanos would give for it.
int64_t TimeToNano(base::TimePoint t) {
  return t == base::TimePoint{} ? 0 : base::ToUnixNanos(t);
}

// Negative counts also become the unset instant, so a time before the Unix epoch does not come
// back from TimeToNano's result.
base::TimePoint NanoToTime(int64_t ns) {
  return ns <= 0 ? base::TimePoint{} : base::FromUnixNanos(ns);
}

// The initializers must follow the declaration order of DialogDTO's fields, as C++ requires for
// designated ones. A field added to the dialog has to be added here, in FromDialogDTO and in both
// JSON functions, or it is lost on the way.
DialogDTO ToDialogDTO(const dialog::Dialog& d) {
  return DialogDTO{
      .call_id = d.call_id,
      .from_tag = d.from_tag,
      .to_tag = d.to_tag,
      .state = static_cast<uint8_t>(d.state),
      .from_host = d.from_host,
      .to_host = d.to_host,
      .invite_at = TimeToNano(d.invite_at),
      .ringing_at = TimeToNano(d.ringing_at),
      .answer_at = TimeToNano(d.answer_at),
      .bye_at = TimeToNano(d.bye_at),
      .end_at = TimeToNano(d.end_at),
      .updated_at = TimeToNano(d.updated_at),
      .cancel_at = TimeToNano(d.cancel_at),
      .invite_cseq = d.invite_cseq,
  };
}

// The inverse of ToDialogDTO for unset instants and for those after the Unix epoch.
dialog::Dialog FromDialogDTO(const DialogDTO& d) {
  dialog::Dialog out;
  out.call_id = d.call_id;
  out.from_tag = d.from_tag;
  out.to_tag = d.to_tag;
  out.state = static_cast<dialog::State>(d.state);
  out.from_host = d.from_host;
  out.to_host = d.to_host;
  out.invite_at = NanoToTime(d.invite_at);
  out.ringing_at = NanoToTime(d.ringing_at);
  out.answer_at = NanoToTime(d.answer_at);
  out.bye_at = NanoToTime(d.bye_at);
  out.end_at = NanoToTime(d.end_at);
  out.updated_at = NanoToTime(d.updated_at);
  out.cancel_at = NanoToTime(d.cancel_at);
  out.invite_cseq = d.invite_cseq;
  return out;
}

}  // namespace tavrel::store
