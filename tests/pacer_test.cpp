// The pacer's zone verdicts and window, and the query schedule's tries,
// driven by hand on a clock of the test's own.
#include "log/pace/pacer.h"

#include <gtest/gtest.h>

#include <vector>

#include "log/pace/query_schedule.h"

namespace {

const unsigned char SILENT_ZONE[4] = {10, 1, 1, 0}, OTHER_ZONE[4] = {10, 2, 2, 0};

// A pacer of one service over a first try of 1 s and two tries (probes:
// four lookups), with lookups to start in it.
struct paced_run {
  pacer pace{1000, false, 1};
  query_schedule schedule{&pace, 0};
  std::vector<paced_lookup> lookups = std::vector<paced_lookup>(64);
  size_t used = 0;
  // (the server has answered a lookup of another zone: it is up)
  paced_run() {
    pace.use_timing(1000, 2);
    paced_lookup* answered = start(OTHER_ZONE, 0);
    schedule.replied(answered, 0, reply_code::definite, 5);
    schedule.end(answered, lookup_outcome::definite, 5);
  }
  paced_lookup* start(const unsigned char* zone_address, int64_t now) {
    paced_lookup* lookup = &lookups[used++];
    schedule.start(lookup, pace.zone_of_address(zone_address, 4), now);
    return lookup;
  }
};

TEST(Pacer, ASilentZoneIsHeldToItsProbesUntilOneIsAnsweredAndOthersGoOn) {
  paced_run run;
  uint64_t silent = run.pace.zone_of_address(SILENT_ZONE, 4);
  uint64_t other = run.pace.zone_of_address(OTHER_ZONE, 4);
  std::vector<paced_lookup*> probes;
  for (int i = 0; i < 4; ++i)
    probes.push_back(run.start(SILENT_ZONE, 0));
  EXPECT_EQ(admission::go, run.pace.admit(0, silent, 4, 0));  // nothing known yet
  // Late, with no answer from the zone ever: in doubt, and held.
  std::vector<paced_lookup*> over, again;
  run.schedule.due(1000, &over, &again);
  EXPECT_TRUE(over.empty());
  // The server has answered nothing sent after them: one is sent again
  // as a probe, the others keep their second try for later.
  EXPECT_EQ(1u, again.size());
  uint64_t verdicts = run.pace.verdicts_given();
  EXPECT_EQ(admission::hold, run.pace.admit(0, silent, 4, 1000));
  EXPECT_EQ(admission::go, run.pace.admit(0, other, 4, 1000));
  // A probe is answered: the zone answers, and its lookups go.
  EXPECT_TRUE(run.schedule.replied(probes[0], 1, reply_code::definite, 1010));
  run.schedule.end(probes[0], lookup_outcome::definite, 1010);
  EXPECT_NE(verdicts, run.pace.verdicts_given());
  EXPECT_EQ(admission::go, run.pace.admit(0, silent, 3, 1010));
}

TEST(Pacer, AZoneWhoseProbesAllFailFailsForAMinuteThenIsProbedAgain) {
  struct {
    lookup_outcome outcome;
    admission after;
  } cases[] = {
      {lookup_outcome::unanswered, admission::fail},     // every try unanswered
      {lookup_outcome::server_failed, admission::fail},  // SERVFAIL, as unbound gives
      {lookup_outcome::definite, admission::go},         // answered: no verdict against it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    paced_run run;
    uint64_t zone = run.pace.zone_of_address(SILENT_ZONE, 4);
    for (int i = 0; i < 4; ++i) {
      paced_lookup* lookup = run.start(SILENT_ZONE, 0);
      run.schedule.end(lookup, c.outcome, 3000);
    }
    EXPECT_EQ(c.after, run.pace.admit(0, zone, 0, 3000));
    EXPECT_EQ(admission::go, run.pace.admit(0, zone, 0, 3000 + 60 * 1000));
  }
}

TEST(Pacer, OnlySignsOverManyZonesNarrowTheWindowNotALameZonesFailures) {
  struct {
    const char* what;
    reply_code answering_zones;  // what a quarter of the answering zones' replies are
    reply_code one_zone;         // what every reply of one more zone is
    bool narrows;
  } cases[] = {
      {"a lame zone's SERVFAIL", reply_code::definite, reply_code::server_failed, false},
      {"one zone refusing all", reply_code::definite, reply_code::refused, false},
      {"refusals over every zone", reply_code::refused, reply_code::definite, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pacer pace(1000, false, 1);
    pace.use_timing(1000, 1);
    int least = pace.window();
    unsigned char address[4] = {10, 0, 0, 1};
    int64_t now = 0;
    for (int round = 0; round < 8; ++round) {
      std::vector<std::pair<uint64_t, uint64_t>> sent;  // zone, sequence
      for (int i = 0; i < 64; ++i) {
        address[1] = static_cast<unsigned char>(i % 16);  // sixteen zones, and one more
        uint64_t zone = pace.zone_of_address(address, 4);
        sent.push_back({zone, pace.lookup_started(0, zone, now)});
      }
      now += 10;
      for (size_t i = 0; i < sent.size(); ++i) {
        bool own = i % 16 == 15;
        reply_code code = own                         ? c.one_zone
                          : (round > 0 && i % 4 == 0) ? c.answering_zones
                                                      : reply_code::definite;
        if (round == 0 && own)
          code = reply_code::definite;  // (each zone has answered once)
        pace.query_replied(0, sent[i].first, sent[i].second, 10, code, now);
        pace.lookup_ended(
            0, sent[i].first,
            code == reply_code::definite ? lookup_outcome::definite : lookup_outcome::server_failed,
            false, false, sent[i].second, now);
      }
      least = std::min(least, pace.window());
    }
    EXPECT_EQ(c.narrows, least < 128) << least;
  }
}

TEST(Pacer, LossesAtThePathsOwnShareDoNotNarrowTheWindowLossesPastItDo) {
  // Epochs of 64 lookups over sixteen zones, 10 ms each: a tenth of them
  // late for 30 epochs (what the path loses: the window holds), then
  // half of them (the server's load: it narrows).
  pacer pace(128, false, 1);
  pace.use_timing(1000, 2);
  unsigned char address[4] = {10, 0, 0, 1};
  int64_t now = 0;
  auto epoch = [&](int late_of_ten) {
    std::vector<std::pair<uint64_t, uint64_t>> sent;  // zone, sequence
    for (int i = 0; i < 64; ++i) {
      address[1] = static_cast<unsigned char>(i % 16);
      uint64_t zone = pace.zone_of_address(address, 4);
      sent.push_back({zone, pace.lookup_started(0, zone, now)});
    }
    now += 100;  // (past twice the time-out of 10 ms answers)
    for (size_t i = 0; i < sent.size(); ++i) {
      bool late = static_cast<int>(i % 10) < late_of_ten && now > 100;
      if (late)
        pace.query_late(0, sent[i].first, sent[i].second, false, now);
      else
        pace.query_replied(0, sent[i].first, sent[i].second, 10, reply_code::definite, now);
      pace.lookup_ended(0, sent[i].first,
                        late ? lookup_outcome::unanswered : lookup_outcome::definite, late, false,
                        sent[i].second, now);
    }
  };
  epoch(0);  // (every zone answers once)
  for (int i = 0; i < 30; ++i)
    epoch(1);
  EXPECT_EQ(128, pace.window());
  epoch(5);
  EXPECT_LT(pace.window(), 128);
}

TEST(QuerySchedule, ALastTryGoesOnlyIntoRoomTheServerWasShownToHave) {
  // The server answers 20 lookups at once, 10 ms each, for a while: it
  // was shown to hold 20. A lookup is then lost among 30 out. Once the
  // server has shown a sign of load (a refusal), its last try waits while
  // 20 or more are out, and goes once fewer are; with no sign, the window
  // is room enough, and it goes at once.
  for (bool load_shown : {true, false}) {
    SCOPED_TRACE(load_shown);
    paced_run run;
    uint64_t zone = run.pace.zone_of_address(OTHER_ZONE, 4);
    int64_t now = 10;
    std::vector<paced_lookup> batch(20);  // (reused once ended, as an engine does)
    for (int i = 0; i < 20; ++i) {
      for (paced_lookup& lookup : batch)
        run.schedule.start(&lookup, zone, now);
      now += 10;
      for (paced_lookup& lookup : batch) {
        bool refused = load_shown && i == 19 && &lookup == &batch[0];
        run.schedule.replied(&lookup, 0, refused ? reply_code::refused : reply_code::definite, now);
        run.schedule.end(&lookup, refused ? lookup_outcome::refused : lookup_outcome::definite,
                         now);
      }
    }
    std::vector<paced_lookup> out(30);
    for (size_t i = 0; i < out.size(); ++i)
      run.schedule.start(&out[i], zone, now + (i == 29));
    paced_lookup& lost = out[0];
    // (a later query of its zone answered: the server answers, and it is lost)
    run.schedule.replied(&out[29], 0, reply_code::definite, now + 11);
    run.schedule.end(&out[29], lookup_outcome::definite, now + 11);
    std::vector<paced_lookup*> over, again;
    now += 20;
    run.schedule.due(now, &over, &again);
    EXPECT_EQ(load_shown ? 1 : 2, lost.sent);  // 28 out
    for (int i = 1; i < 19; ++i) {
      run.schedule.replied(&out[i], 0, reply_code::definite, now);
      run.schedule.end(&out[i], lookup_outcome::definite, now);
    }
    run.schedule.due(now + 1, &over, &again);
    EXPECT_EQ(2, lost.sent);  // 10 out
  }
}

TEST(QuerySchedule, AQuerySentAgainShowsADropOnlyIfTheOneBeforeItGetsNoAnswerInItsTimeOut) {
  // 64 lookups over sixteen zones that answer in 10 ms are lost (a later
  // query of each zone answered first), sent again, and answered. Where
  // their first queries' answers never come, those were dropped: the
  // window narrows once their time-out has passed. Where they come after
  // all (answers that spread over a second), nothing was dropped.
  for (bool answered_after : {false, true}) {
    SCOPED_TRACE(answered_after);
    pacer pace(1000, false, 1);
    pace.use_timing(1000, 2);
    query_schedule schedule(&pace, 0);
    std::vector<paced_lookup> first(16), lost(64), later(16);
    std::vector<paced_lookup*> over, again;
    auto zone = [&](size_t i) {
      const unsigned char address[4] = {10, static_cast<unsigned char>(i % 16), 0, 1};
      return pace.zone_of_address(address, 4);
    };
    for (size_t i = 0; i < first.size(); ++i) {  // (each zone answers)
      schedule.start(&first[i], zone(i), 0);
      schedule.replied(&first[i], 0, reply_code::definite, 10);
      schedule.end(&first[i], lookup_outcome::definite, 10);
    }
    for (size_t i = 0; i < lost.size(); ++i)
      schedule.start(&lost[i], zone(i), 100);
    for (size_t i = 0; i < later.size(); ++i) {
      schedule.start(&later[i], zone(i), 101);
      schedule.replied(&later[i], 0, reply_code::definite, 111);
      schedule.end(&later[i], lookup_outcome::definite, 111);
    }
    schedule.due(113, &over, &again);
    ASSERT_EQ(lost.size(), again.size());
    for (paced_lookup& lookup : lost) {
      schedule.replied(&lookup, 1, reply_code::definite, 120);
      schedule.end(&lookup, lookup_outcome::definite, 120);
      if (answered_after)
        schedule.replied_after_end(&lookup, 0);
    }
    int before = pace.window();
    for (int64_t now = 120; now < 2000; now += 10)
      schedule.due(now, &over, &again);
    EXPECT_EQ(!answered_after, pace.window() < before) << pace.window();
  }
}

TEST(QuerySchedule, ALateQueryIsSentAgainAtOnceWhereItsZoneAnswersAfterItsWaitWhereItNever) {
  struct {
    bool zone_answered;
    int64_t sent_again_by_ms;
  } cases[] = {{true, 100}, {false, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone_answered);
    paced_run run;
    if (c.zone_answered) {
      paced_lookup* measured = run.start(SILENT_ZONE, 0);
      run.schedule.replied(measured, 0, reply_code::definite, 8);
      run.schedule.end(measured, lookup_outcome::definite, 8);
    }
    paced_lookup* lookup = run.start(SILENT_ZONE, 10);
    std::vector<paced_lookup*> over, again;
    int64_t sent_again_at = -1;
    for (int64_t now = 10; now <= 2000 && sent_again_at < 0; now = run.schedule.next_due_ms(now)) {
      run.schedule.due(now, &over, &again);
      if (lookup->sent == 2)
        sent_again_at = now;
    }
    EXPECT_GT(sent_again_at, 0);
    EXPECT_LE(sent_again_at, 10 + c.sent_again_by_ms);
    EXPECT_GE(sent_again_at, c.zone_answered ? 10 : 1010);
  }
}

TEST(QuerySchedule, AQueryIsLostOnceALaterOneOfItsZoneIsAnsweredAndItsRoundTripHasPassed) {
  // A zone measured at 8 ms (a reordering window of 2 ms), then two
  // queries: the second answered first, after 10 ms; the first is lost 10
  // + 2 ms after it was sent, long before its time-out, and sent again.
  paced_run run;
  paced_lookup* measured = run.start(SILENT_ZONE, 0);
  ASSERT_TRUE(run.schedule.replied(measured, 0, reply_code::definite, 8));
  run.schedule.end(measured, lookup_outcome::definite, 8);
  paced_lookup* first = run.start(SILENT_ZONE, 100);
  paced_lookup* second = run.start(SILENT_ZONE, 101);
  ASSERT_TRUE(run.schedule.replied(second, 0, reply_code::definite, 111));
  run.schedule.end(second, lookup_outcome::definite, 111);
  EXPECT_EQ(112, run.schedule.next_due_ms(111));
  std::vector<paced_lookup*> over, again;
  run.schedule.due(111, &over, &again);
  EXPECT_EQ(1, first->sent);
  run.schedule.due(112, &over, &again);
  EXPECT_EQ(2, first->sent);  // (a later query was answered: sent again at once)
  EXPECT_EQ(1u, again.size());
}

TEST(QuerySchedule, ATryIsAQueryEachWaitingTwiceTheOneBeforeAndTheLookupEndsInTime) {
  for (int tries : {1, 2, 3}) {
    SCOPED_TRACE(tries);
    pacer pace(100, false, 1);
    pace.use_timing(1000, tries);
    query_schedule schedule(&pace, 0);
    paced_lookup lookup;
    schedule.start(&lookup, pace.zone_of_address(SILENT_ZONE, 4), 0);
    int64_t ended_at = -1;
    std::vector<paced_lookup*> over, again;
    for (int64_t now = 0; now <= 10000 && ended_at < 0; now = schedule.next_due_ms(now)) {
      over.clear();
      again.clear();
      schedule.due(now, &over, &again);
      if (!over.empty()) {
        schedule.end(&lookup, lookup_outcome::unanswered, now);
        ended_at = now;
      }
    }
    EXPECT_EQ(tries, lookup.sent);
    EXPECT_EQ(static_cast<uint64_t>(tries - 1), schedule.sent_again());
    EXPECT_GT(ended_at, 0);
    EXPECT_LE(ended_at, pace.lookup_life_ms());  // 1, 3, 7 s
  }
}

}  // namespace
