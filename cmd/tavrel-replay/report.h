// ReportHTML: a replay's calls as one self-contained HTML page for people: the summary figures,
// histograms of MOS and post-dial delay, loss against jitter per call, and a table of every
// call that sorts by any column when its heading is clicked (the order is kept in the address
// as #sort=<column>-<asc|desc>, so a sorted view can be shared and is restored on load).
//
// Styles, plots (inline SVG) and the sorting script are all inside the page: it loads nothing
// from the network. Every text taken from the capture is escaped. Pure function; safe on any
// thread.
#pragma once

#include <string>
#include <vector>

#include "call_stats.h"
#include "callrecords/record.h"

namespace tavrel::replay {

// title names the replayed files.
std::string ReportHTML(const std::vector<callrecords::CallRecord>& records, const CallStats& stats,
                       const std::string& title);

}  // namespace tavrel::replay
