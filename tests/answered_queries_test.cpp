// The pacer's counts of answers: by the sequence numbers of the queries
// answered, and by the time each answer arrived, each over its ring.
#include "log/pace/answered_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

TEST(AnsweredQueries, CountsTheAnswersAfterASequenceNumberOverItsRing) {
  // Against a plain record of every answer: queries sent in order and
  // answered at random, past the ring's span several times; a number
  // further back than the span is forgotten.
  const uint64_t span = 16;
  answered_queries ring(span);
  std::vector<bool> answered(1);
  std::mt19937_64 random(7);
  for (uint64_t sequence = 1; sequence <= 100; ++sequence) {
    ring.sent(sequence);
    answered.push_back(false);
    for (int i = 0; i < 2; ++i) {
      uint64_t back = random() % span;
      if (back < sequence && !answered[sequence - back]) {
        answered[sequence - back] = true;
        ring.answered(sequence - back);
      }
    }
    for (uint64_t from = sequence > span + 2 ? sequence - span - 2 : 0; from <= sequence; ++from) {
      int64_t expected = 0;
      for (uint64_t later = from + 1; later <= sequence; ++later)
        expected += answered[later];
      if (sequence - from >= span)
        expected = -1;
      ASSERT_EQ(expected, ring.answered_after(from, sequence)) << from << " " << sequence;
    }
  }
}

TEST(AnswerArrivals, CountsTheAnswersArrivedSinceAMillisecondOverItsRing) {
  // Against a plain record: answers arriving a few at a time, some read
  // out of order (up to 5 ms late), past the ring's span several times; a
  // millisecond a span or more before the latest arrival is forgotten.
  const int64_t span = 16;
  counts_by_ms ring(span);
  std::vector<int64_t> arrivals;
  int64_t latest = 0;
  std::mt19937_64 random(11);
  for (int64_t now = 100; now < 200; ++now) {
    for (int i = 0; i < 3; ++i) {
      int64_t at = now - static_cast<int64_t>(random() % 6);
      arrivals.push_back(at);
      latest = std::max(latest, at);
      ring.add(at, 1);
    }
    for (int64_t since = now - span - 2; since <= now + 1; ++since) {
      int64_t expected = 0;
      for (int64_t at : arrivals)
        expected += at >= since;
      if (latest - since >= span)
        expected = -1;
      ASSERT_EQ(expected, ring.since(since)) << since << " " << now;
    }
  }
}

}  // namespace
