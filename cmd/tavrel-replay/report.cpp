/*
 * Builds the report page as one string, from the top down. ReportHTML writes the head, the
 * summary, three SVG plots and the table, and ends with the script that sorts the table. The two
 * histograms only sort calls into bins and leave the drawing to BarChart, while the scatter plot
 * draws itself with the same margins. Plots and rows take their quality figures from QualityOf,
 * and a call without them is left out of the plot or gets blank cells. The table's headings, its
 * cells and the script are tied together by column position and by the data-col, data-num and
 * data-v attributes.
 */
#include "report.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

namespace tavrel::replay {
namespace {

// Sizes are in viewBox units. The margins leave a plotting area of 520 - 48 - 12 = 460 by 240 - 16
// - 44 = 180, with the base line at y = 196.
constexpr int kPlotWidth = 520;
constexpr int kPlotHeight = 240;
constexpr int kLeft = 48;
constexpr int kRight = 12;
constexpr int kTop = 16;
// Must hold two lines of text below the axis: the tick labels 14 units under it and the axis title
// 8 units above the lower edge.
constexpr int kBottom = 44;

// Replaces the five characters that matter in HTML text and in quoted attribute values; other
// bytes pass unchanged. Text that is already escaped is escaped again, so "&lt;" comes out as
// "&amp;lt;" and the page shows it as it was given.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// fmt must hold exactly one conversion, for a double; text around it is kept, as in the bin
// labels. A result longer than 63 bytes is cut off.
std::string Num(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// One bar chart: counts per labelled bin.
std::string BarChart(const std::string& id, const std::string& title,
                     const std::vector<std::string>& labels, const std::vector<size_t>& counts,
                     const std::string& x_title) {
  // counts must not be empty, since the result of max_element is dereferenced, and labels needs an
  // entry for each count. The floor of 1 keeps the division below from being 0 / 0 when no call
  // fell into a bin.
  const size_t most = std::max<size_t>(1, *std::max_element(counts.begin(), counts.end()));
  const double inner_w = kPlotWidth - kLeft - kRight;
  const double inner_h = kPlotHeight - kTop - kBottom;
  // The width is shared evenly: 7 bins get about 65.7 units each, 11 bins about 41.8.
  const double slot = inner_w / static_cast<double>(counts.size());
  std::string svg = "<figure><figcaption>" + Escape(title) + "</figcaption><svg id=\"" + id +
                    "\" viewBox=\"0 0 " + std::to_string(kPlotWidth) + " " +
                    std::to_string(kPlotHeight) + "\" role=\"img\">";
  svg += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" +
         std::to_string(kPlotHeight - kBottom) + "\" x2=\"" + std::to_string(kPlotWidth - kRight) +
         "\" y2=\"" + std::to_string(kPlotHeight - kBottom) + "\"/>";
  for (size_t i = 0; i < counts.size(); ++i) {
    // The tallest bar fills the plotting area. With a highest count of 10, a count of 5 is 90
    // units high, and as SVG's y grows downwards its top edge lies at 196 - 90 = 106.
    const double h = inner_h * static_cast<double>(counts[i]) / static_cast<double>(most);
    const double x = kLeft + slot * static_cast<double>(i);
    const double y = kPlotHeight - kBottom - h;
    // Two units are left free on either side of a bar, so neighbours stand 4 apart.
    svg += "<rect class=\"bar\" x=\"" + Num("%.1f", x + 2) + "\" y=\"" + Num("%.1f", y) +
           "\" width=\"" + Num("%.1f", slot - 4) + "\" height=\"" + Num("%.1f", h) + "\"><title>" +
           Escape(labels[i]) + ": " + std::to_string(counts[i]) + "</title></rect>";
    // An empty bin keeps its label and a bar of height 0, but no number is written over it.
    if (counts[i] > 0) {
      svg += "<text class=\"count\" x=\"" + Num("%.1f", x + slot / 2) + "\" y=\"" +
             Num("%.1f", y - 3) + "\">" + std::to_string(counts[i]) + "</text>";
    }
    svg += "<text class=\"tick\" x=\"" + Num("%.1f", x + slot / 2) + "\" y=\"" +
           std::to_string(kPlotHeight - kBottom + 14) + "\">" + Escape(labels[i]) + "</text>";
  }
  svg += "<text class=\"axis-title\" x=\"" + std::to_string(kLeft + (kPlotWidth - kLeft) / 2) +
         "\" y=\"" + std::to_string(kPlotHeight - 8) + "\">" + Escape(x_title) + "</text>";
  svg += "</svg></figure>\n";
  return svg;
}

std::string MOSHistogram(const std::vector<callrecords::CallRecord>& records) {
  // Half-point bins from 1 to 4.5, as the MOS metric's buckets: (1, 1.5], ..., (4, 4.5]; the
  // first bin takes MOS 1 itself.
  constexpr std::array<double, 7> kUpper{1.5, 2, 2.5, 3, 3.5, 4, 4.5};
  // Calls without quality figures are skipped below, so the bars may add up to less than the
  // number of calls.
  std::vector<size_t> counts(kUpper.size(), 0);
  for (const auto& r : records) {
    const auto q = QualityOf(r);
    if (!q) continue;
    // lower_bound finds the first upper edge not below the value, so an edge belongs to the bin it
    // closes: 3.5 lands in index 4 (≤3.5) and 3.6 in index 5 (≤4). A value above 4.5 yields the
    // end position 7, which the min on the next line brings back to the last bin, 6.
    const auto it = std::lower_bound(kUpper.begin(), kUpper.end(), q->mos);
    ++counts[std::min<size_t>(static_cast<size_t>(it - kUpper.begin()), kUpper.size() - 1)];
  }
  std::vector<std::string> labels;
  for (const double u : kUpper) labels.push_back(Num("\u2264%g", u));
  return BarChart("mos-histogram", "MOS per call (worse direction)", labels, counts, "MOS");
}

std::string PDDHistogram(const std::vector<callrecords::CallRecord>& records) {
  // The post-dial-delay metric's buckets, and one above the last.
  constexpr std::array<double, 10> kUpper{0.1, 0.25, 0.5, 1, 2, 3, 5, 10, 20, 30};
  // The extra bin takes what lower_bound reports as past the end, so no clamping is needed: 0.25 s
  // goes to index 1, 0.3 s to index 2 and 45 s to index 10.
  std::vector<size_t> counts(kUpper.size() + 1, 0);
  for (const auto& r : records) {
    // A call without a measured delay is left out and not counted as 0 s, which would swell the
    // first bin.
    if (!r.post_dial_delay_ns) continue;
    const double s = static_cast<double>(*r.post_dial_delay_ns) / 1e9;
    ++counts[static_cast<size_t>(std::lower_bound(kUpper.begin(), kUpper.end(), s) -
                                 kUpper.begin())];
  }
  std::vector<std::string> labels;
  for (const double u : kUpper) labels.push_back(Num("\u2264%g", u));
  // The label for the extra bin has to come last, to line up with the last count. BarChart escapes
  // its ">" character.
  labels.push_back(Num(">%g", kUpper.back()));
  return BarChart("pdd-histogram", "Post-dial delay per call", labels, counts, "seconds");
}

// Loss (x) against jitter (y), one point per call with media; a point's tooltip names the call.
std::string LossJitterScatter(const std::vector<callrecords::CallRecord>& records) {
  struct Point {
    double loss_pct, jitter_ms;
    // Points into the caller's records, which outlive the points. The loop below must therefore go
    // on taking each record by reference, as a pointer into a copy would dangle.
    const std::string* call_id;
  };
  std::vector<Point> pts;
  double max_x = 1, max_y = 1;  // at least 1 % and 1 ms, so a clean run is not blown up
  for (const auto& r : records) {
    const auto q = QualityOf(r);
    if (!q) continue;
    // The ratio becomes a percentage and the seconds become milliseconds here, so the scales,
    // ticks and tooltips below work in display units.
    pts.push_back({100 * q->loss_ratio, 1000 * q->jitter_seconds, &r.call_id});
    max_x = std::max(max_x, pts.back().loss_pct);
    max_y = std::max(max_y, pts.back().jitter_ms);
  }
  // Five per cent of headroom keeps the outermost dots off the edge. If the highest loss is 20 %,
  // the axis ends at 21 and that dot sits at x = 48 + 460 * 20 / 21 = 486.1.
  max_x *= 1.05;
  max_y *= 1.05;
  const double inner_w = kPlotWidth - kLeft - kRight;
  const double inner_h = kPlotHeight - kTop - kBottom;
  const double bottom = kPlotHeight - kBottom;
  std::string svg =
      "<figure><figcaption>Loss against jitter per call (worse direction)</figcaption>"
      "<svg id=\"loss-jitter\" viewBox=\"0 0 " +
      std::to_string(kPlotWidth) + " " + std::to_string(kPlotHeight) + "\" role=\"img\">";
  svg += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + Num("%.0f", bottom) +
         "\" x2=\"" + std::to_string(kPlotWidth - kRight) + "\" y2=\"" + Num("%.0f", bottom) +
         "\"/><line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" +
         std::to_string(kTop) + "\" x2=\"" + std::to_string(kLeft) + "\" y2=\"" +
         Num("%.0f", bottom) + "\"/>";
  // Ticks stand at the start, middle and end of both axes, labelled with that share of the scale:
  // 0, 10.5 and 21 for a scale that ends at 21.
  for (const double f : {0.0, 0.5, 1.0}) {
    svg += "<text class=\"tick\" x=\"" + Num("%.1f", kLeft + f * inner_w) + "\" y=\"" +
           Num("%.0f", bottom + 14) + "\">" + Num("%.3g", f * max_x) + "</text>";
    svg += "<text class=\"tick y\" x=\"" + std::to_string(kLeft - 4) + "\" y=\"" +
           Num("%.1f", bottom - f * inner_h + 4) + "\">" + Num("%.3g", f * max_y) + "</text>";
  }
  for (const auto& p : pts) {
    svg += "<circle class=\"dot\" cx=\"" + Num("%.1f", kLeft + inner_w * p.loss_pct / max_x) +
           "\" cy=\"" + Num("%.1f", bottom - inner_h * p.jitter_ms / max_y) + "\" r=\"3\"><title>" +
           Escape(*p.call_id) + ": loss " + Num("%.2f", p.loss_pct) + " %, jitter " +
           Num("%.2f", p.jitter_ms) + " ms</title></circle>";
  }
  svg += "<text class=\"axis-title\" x=\"" + std::to_string(kLeft + (kPlotWidth - kLeft) / 2) +
         "\" y=\"" + std::to_string(kPlotHeight - 8) + "\">loss (%)</text>";
  // After the quarter turn, x runs up the page and y to the right. So x = -(16 + 90) = -106
  // centres the title at height 106, the middle of the axis, and y = 12 puts it 12 units from the
  // left edge.
  svg += "<text class=\"axis-title\" transform=\"rotate(-90)\" x=\"" +
         std::to_string(-(kTop + static_cast<int>(inner_h) / 2)) + "\" y=\"12\">jitter (ms)</text>";
  svg += "</svg></figure>\n";
  return svg;
}

// A numeric cell: shown with fmt (scaled), sorted by the raw value; empty when absent.
std::string NumCell(std::optional<double> v, double scale, const char* fmt) {
  // The script reads an empty data-v as a missing value and puts the row last in both directions.
  if (!v) return "<td class=\"n\" data-v=\"\"></td>";
  // The sort key has 17 significant digits, enough to restore the double exactly, so calls whose
  // rounded figures look the same still sort by their real difference.
  return "<td class=\"n\" data-v=\"" + Num("%.17g", *v * scale) + "\">" + Num(fmt, *v * scale) +
         "</td>";
}

// Keeps an absent time absent, so that its cell stays blank and does not read as 0.
std::optional<double> Seconds(const std::optional<int64_t>& ns) {
  if (!ns) return std::nullopt;
  return static_cast<double>(*ns) / 1e9;
}

std::string Flags(const callrecords::CallRecord& r) {
  std::string f;
  const auto add = [&f](std::string_view s) {
    if (!f.empty()) f += ", ";
    f += s;
  };
  if (r.no_media) add("no media");
  if (r.media) {
    if (r.media->one_way_audio) add("one-way");
    // Adds one entry per phase, so a call with two phases after the answer reads "mute, mute".
    for (const auto& p : r.media->mute_phases)
      add(p == "pre_answer" ? "mute before answer" : "mute");
  }
  return f;
}

// The cells must follow the order of kColumns, because the script takes a heading's position as
// the index of the cell to compare. A column added, moved or removed here has to change there too.
std::string CallRow(const callrecords::CallRecord& r) {
  const auto q = QualityOf(r);
  uint64_t packets = 0;
  if (r.media) {
    for (const auto& d : r.media->directions) packets += d.packets;
  }
  std::string row = "<tr>";
  row += "<td class=\"id\">" + Escape(r.call_id) + "</td>";
  // Shown as a date but sorted by the nanosecond count in data-v, which is why kColumns marks this
  // column numeric.
  row += "<td data-v=\"" + std::to_string(r.start_ns) + "\">" +
         Escape(callrecords::FormatRFC3339Nano(r.start_ns)) + "</td>";
  row += "<td>" + Escape(r.outcome) + "</td>";
  // Status 0 stands for no final status; a blank cell sorts last, where a 0 would sort as the
  // lowest number.
  row += r.final_status != 0 ? NumCell(static_cast<double>(r.final_status), 1, "%.0f")
                             : NumCell(std::nullopt, 1, "");
  row += "<td>" + Escape(r.from_domain) + "</td>";
  row += "<td>" + Escape(r.to_domain) + "</td>";
  row += NumCell(Seconds(r.post_dial_delay_ns), 1, "%.3f");
  row += NumCell(Seconds(r.setup_time_ns), 1, "%.3f");
  row += NumCell(Seconds(r.duration_ns), 1, "%.1f");
  row += NumCell(q ? std::optional(q->mos) : std::nullopt, 1, "%.2f");
  row += NumCell(q ? std::optional(q->loss_ratio) : std::nullopt, 100, "%.2f");
  row += NumCell(q ? std::optional(q->jitter_seconds) : std::nullopt, 1000, "%.2f");
  // Without media the cell is blank, while media whose directions add up to no packets shows 0.
  row += NumCell(r.media ? std::optional(static_cast<double>(packets)) : std::nullopt, 1, "%.0f");
  row += "<td>" + Escape(Flags(r)) + "</td>";
  row += "</tr>\n";
  return row;
}

// The class names are those the plot and row builders emit, and the figure width equals
// kPlotWidth. The raw literal passes "\25B2" and "\25BC" on to CSS with their backslashes; they
// draw the arrows on the heading that the script gives an aria-sort attribute.
constexpr std::string_view kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222}
h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.5em}
pre{background:#f6f6f6;padding:.8em;overflow-x:auto}
.plots{display:flex;flex-wrap:wrap;gap:1em}
figure{margin:0;width:520px}figcaption{font-weight:600;margin-bottom:.3em}
svg{width:100%;height:auto;background:#fcfcfc;border:1px solid #ddd}
.axis{stroke:#555}.bar{fill:#4a78b5}.dot{fill:#c0392b;fill-opacity:.6}
.tick,.count,.axis-title{font-size:10px;text-anchor:middle;fill:#333}.tick.y{text-anchor:end}
table{border-collapse:collapse;font-size:12px}
th,td{border:1px solid #ddd;padding:2px 6px;white-space:nowrap}
th{background:#eee;cursor:pointer;position:sticky;top:0}
th[aria-sort=ascending]::after{content:" \25B2"}th[aria-sort=descending]::after{content:" \25BC"}
td.n{text-align:right}td.id{font-family:monospace}
)";

// Sorts the table by a column on a click on its heading; missing values go last either way.
// The order is kept in the address (#sort=<column>-<asc|desc>) and restored on load.
constexpr std::string_view kScript = R"(
(function () {
  var table = document.getElementById('calls');
  var body = table.tBodies[0];
  var heads = table.tHead.rows[0].cells;
  function value(row, i, numeric) {
    var cell = row.cells[i];
    if (!numeric) return cell.textContent;
    var v = cell.getAttribute('data-v');
    return v === null || v === '' ? null : parseFloat(v);
  }
  function sortBy(column, dir) {
    var i = -1;
    for (var k = 0; k < heads.length; k++) {
      if (heads[k].getAttribute('data-col') === column) i = k;
    }
    if (i < 0) return;
    var numeric = heads[i].getAttribute('data-num') === '1';
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = value(a, i, numeric), y = value(b, i, numeric);
      if (x === null || y === null) return (x === null) - (y === null);
      var r = numeric ? x - y : (x < y ? -1 : x > y ? 1 : 0);
      return dir === 'desc' ? -r : r;
    });
    for (var j = 0; j < rows.length; j++) body.appendChild(rows[j]);
    for (var h = 0; h < heads.length; h++) heads[h].removeAttribute('aria-sort');
    heads[i].setAttribute('aria-sort', dir === 'desc' ? 'descending' : 'ascending');
  }
  for (var k = 0; k < heads.length; k++) {
    heads[k].addEventListener('click', function () {
      var dir = this.getAttribute('aria-sort') === 'ascending' ? 'desc' : 'asc';
      var column = this.getAttribute('data-col');
      sortBy(column, dir);
      location.hash = 'sort=' + column + '-' + dir;
    });
  }
  var m = /^#sort=([a-z_]+)-(asc|desc)$/.exec(location.hash);
  if (m) sortBy(m[1], m[2]);
})();
)";

// Column key, heading, numeric.
struct Column {
  // Written to data-col and to the address. The script's pattern accepts only a to z and
  // underscores, so a key with a digit or a hyphen would sort on a click but not be restored on
  // load; renaming a key breaks saved addresses.
  const char* key;
  const char* heading;
  // True compares data-v as numbers, false compares the cell text. Cells of a numeric column need
  // a data-v, or they count as missing.
  bool numeric;
};
constexpr Column kColumns[] = {
    {"call_id", "Call-ID", false},      {"start", "start (UTC)", true},
    {"outcome", "outcome", false},      {"status", "final status", true},
    {"from", "from domain", false},     {"to", "to domain", false},
    {"pdd", "PDD (s)", true},           {"setup", "setup (s)", true},
    {"duration", "duration (s)", true}, {"mos", "MOS", true},
    {"loss", "loss (%)", true},         {"jitter", "jitter (ms)", true},
    {"packets", "RTP packets", true},   {"flags", "faults", false},
};

}  // namespace

std::string ReportHTML(const std::vector<callrecords::CallRecord>& records, const CallStats& stats,
                       const std::string& title) {
  std::string page;
  // Only a first guess, which saves regrowing the string: 100 calls reserve 64,096 bytes, and a
  // longer page still grows.
  page.reserve(4096 + records.size() * 600);
  page += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  page += "<title>tavrel-replay: " + Escape(title) + "</title><style>";
  // Style and script go in unescaped, because browsers do not decode entities inside these two
  // elements.
  page += kStyle;
  page += "</style></head><body>\n<h1>Calls of " + Escape(title) + "</h1>\n";
  page += "<h2>Summary</h2>\n<pre id=\"summary\">" + Escape(SummaryTable(stats)) + "</pre>\n";
  page += "<h2>Plots</h2>\n<div class=\"plots\">\n";
  page += MOSHistogram(records);
  page += PDDHistogram(records);
  page += LossJitterScatter(records);
  page += "</div>\n<h2>Calls</h2>\n<p>Click a heading to sort.</p>\n";
  page += "<table id=\"calls\"><thead><tr>";
  for (const auto& c : kColumns) {
    page += std::string("<th data-col=\"") + c.key + "\" data-num=\"" + (c.numeric ? "1" : "0") +
            "\">" + c.heading + "</th>";
  }
  page += "</tr></thead><tbody>\n";
  // Rows start in the order of records; the script reorders them only on a click or for a sort
  // named in the address.
  for (const auto& r : records) page += CallRow(r);
  // The script has to follow the table: it runs as soon as it is parsed and looks the table up at
  // once.
  page += "</tbody></table>\n<script>";
  page += kScript;
  page += "</script>\n</body></html>\n";
  return page;
}

}  // namespace tavrel::replay
