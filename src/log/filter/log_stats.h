// The lines of --stats: the counts of a run, at its end or so far.
#ifndef REVNAME_LOG_FILTER_LOG_STATS_H_
#define REVNAME_LOG_FILTER_LOG_STATS_H_

#include <cstdio>

#include "log/filter/log_filter.h"

// Writes the counts of a run under `options` (which name what is counted:
// the JSON paths, --hosts, the ranges) and its time so far to stream.
void write_log_stats(FILE* stream, const log_filter_counts& counts,
                     const log_filter_options& options, double seconds);

#endif  // REVNAME_LOG_FILTER_LOG_STATS_H_
