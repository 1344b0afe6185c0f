// Exposition writers: gathered families in the Prometheus text format 0.0.4, the kOpenMetrics
// text format 1.0.0 and the delimited protocol-buffer format; the choice of format from an
// Accept header, and gzip.
//
// Families are written as given (the registry has sorted and checked them). Numbers print in
// the shortest form that reads back to the same double ("0.1", "1e+06", "+Inf", "NaN").
// Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

#include "metrics/registry.h"

namespace tavrel::metrics {

enum class Format { kText, kOpenMetrics, kProtobuf };

std::string_view ContentType(Format f);

// The format an Accept header asks for, highest quality first; text when none fits.
// kOpenMetrics is only chosen when offered.
Format Negotiate(std::string_view accept, bool offer_open_metrics);

// True when Accept-Encoding allows gzip: its gzip entry has a weight (q) above 0 or, when gzip
// is not named, a "*" entry has (RFC 9110 12.5.3). Names are case-insensitive; an entry whose
// weight is malformed is left out.
bool GzipAccepted(std::string_view accept_encoding);

// Appends the exposition to out.
void WriteText(const std::vector<prometheus::MetricFamily>& families, std::string& out);
void WriteOpenMetrics(const std::vector<prometheus::MetricFamily>& families, std::string& out);
// The same with the exemplars of the histogram buckets (" # {call_id="..."} value timestamp").
void WriteOpenMetrics(const Gathered& gathered, std::string& out);
void WriteProtobuf(const std::vector<prometheus::MetricFamily>& families, std::string& out);

// The number as the text format writes it.
void AppendFloat(std::string& out, double v);

// in compressed as one gzip member.
std::string Gzip(std::string_view in);

}  // namespace tavrel::metrics
