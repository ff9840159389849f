/*
 * Formats the counts of a run as text, keeping no state and changing nothing, so it can be called
 * while a run goes on as well as at its end. Two lines are written each time, with so_far choosing
 * the wording of the second; up to three more follow, for the options that give their counts a
 * meaning.
 */
#include "log/filter/log_stats.h"

namespace {

// A uint64_t is unsigned long on some systems, and printf's %llu converts nothing by itself.
unsigned long long number(uint64_t value) {
  return static_cast<unsigned long long>(value);
}

}  // namespace

void write_log_stats(FILE* stream, const log_filter_counts& counts,
                     const log_filter_options& options, double seconds) {
  // The total of lookups made is not a count of its own but the sum of the reverse and forward
  // ones.
  const name_service_counts& lookups = counts.lookups;
  fprintf(stream,
          "revname-log: %llu lines, %llu addresses, %llu names, %llu lookups made "
          "(%llu reverse, %llu forward), %llu answered from the cache, %llu from the cache "
          "file, %llu names checked, "
          "%llu refused by the check, %llu refused as not host names, %llu lookups failed, "
          "%llu answers let go, %.3f s\n",
          number(counts.lines), number(counts.addresses), number(counts.names),
          number(lookups.reverse_lookups + lookups.forward_lookups),
          number(lookups.reverse_lookups), number(lookups.forward_lookups),
          number(lookups.from_cache), number(lookups.from_file), number(lookups.names_checked),
          number(lookups.names_refused), number(lookups.not_host_names), number(lookups.failed),
          number(lookups.evicted), seconds);
  // (mid-run, what is under way now, and the window as it is now)
  if (counts.so_far)
    fprintf(stream, "revname-log: so far %llu lines written, %d lookups in flight; ",
            number(counts.lines_written), counts.lookups_in_flight);
  else
    fputs("revname-log: ", stream);
  // Finishes the line that either branch above has left open, so nothing may be written between
  // them.
  fprintf(stream,
          "%llu lookups unanswered, %llu not made while the server answered nothing, %llu "
          "queries sent again (%llu needlessly: the first answer came), lookups in flight "
          "allowed %d to %d, %d %s\n",
          number(lookups.unanswered), number(lookups.not_asked), number(lookups.sent_again),
          number(lookups.sent_needlessly), lookups.window_smallest, lookups.window_largest,
          lookups.window_last, counts.so_far ? "now" : "at the end");
  // Only the first path is named; further ones are summed up in words.
  if (!options.json.empty())
    fprintf(stream, "revname-log: %llu lines had no address at %s%s\n", number(counts.json_passed),
            options.json.front().text.c_str(),
            options.json.size() > 1 ? " nor at the other paths" : "");
  if (options.hosts_path)
    fprintf(stream, "revname-log: %llu names from %s\n", number(lookups.from_hosts),
            options.hosts_path);
  if (!options.skip.empty() || !options.only.empty())
    fprintf(stream, "revname-log: %llu addresses left alone by --skip or --only\n",
            number(counts.skipped));
}
