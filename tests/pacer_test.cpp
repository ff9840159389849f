// The pacer's zone verdicts and window, and the query schedule's tries,
// driven by hand on a clock of the test's own.
#include "log/pace/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  // What admit gives, the room of a lookup let go given back: none starts.
  admission ask(uint64_t zone, int in_flight, int64_t now) {
    admission given = pace.admit(0, zone, in_flight, now);
    pace.admissions_done(0);
    return given;
  }
  paced_lookup* start(const unsigned char* zone_address, int64_t now) {
    paced_lookup* lookup = &lookups[used++];
    schedule.start(lookup, pace.zone_of_address(zone_address, 4), now);
    return lookup;
  }
};

// A pacer of two services over a first try of 1 s and two tries, with
// lookups of one zone to start in it.
struct two_services {
  pacer pace{128, false, 2};
  uint64_t zone = pace.zone_of_address(OTHER_ZONE, 4);
  two_services() {
    pace.use_timing(1000, 2);
  }
  // `count` lookups of `service` started at now: their sequence numbers.
  std::vector<uint64_t> start(int service, int count, int64_t now) {
    std::vector<uint64_t> sequences;
    for (int i = 0; i < count; ++i)
      sequences.push_back(pace.lookup_started(service, zone, now));
    return sequences;
  }
};

TEST(Pacer, ASilentZoneIsHeldToItsProbesUntilOneIsAnsweredAndOthersGoOn) {
  paced_run run;
  uint64_t silent = run.pace.zone_of_address(SILENT_ZONE, 4);
  uint64_t other = run.pace.zone_of_address(OTHER_ZONE, 4);
  std::vector<paced_lookup*> probes;
  for (int i = 0; i < 4; ++i)
    probes.push_back(run.start(SILENT_ZONE, 0));
  EXPECT_EQ(admission::go, run.ask(silent, 4, 0));  // nothing known yet
  // Late, with no answer from the zone ever: in doubt, and held.
  std::vector<paced_lookup*> over, again;
  run.schedule.due(1000, &over, &again);
  EXPECT_TRUE(over.empty());
  // The server has answered nothing sent after them: one is sent again
  // as a probe, the others keep their second try for later.
  EXPECT_EQ(1u, again.size());
  uint64_t verdicts = run.pace.verdicts_given();
  EXPECT_EQ(admission::hold, run.ask(silent, 4, 1000));
  EXPECT_EQ(admission::go, run.ask(other, 4, 1000));
  // A probe is answered: the zone answers, and its lookups go.
  EXPECT_TRUE(run.schedule.replied(probes[0], 1, reply_code::definite, 1010));
  run.schedule.end(probes[0], lookup_outcome::definite, 1010);
  EXPECT_NE(verdicts, run.pace.verdicts_given());
  EXPECT_EQ(admission::go, run.ask(silent, 3, 1010));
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
    EXPECT_EQ(c.after, run.ask(zone, 0, 3000));
    EXPECT_EQ(admission::go, run.ask(zone, 0, 3000 + 60 * 1000));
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
  // Calls of 64 lookups over sixteen zones, 10 ms each: none late, then a
  // tenth of them for 30 calls (what the path loses: the window holds),
  // then three in twenty (a twentieth past the path's share, though past
  // the first epoch's twentieth by an eighth: it holds), then half (the
  // server's load: it narrows).
  pacer pace(128, false, 1);
  pace.use_timing(1000, 2);
  unsigned char address[4] = {10, 0, 0, 1};
  int64_t now = 0;
  auto epoch = [&](int late_of_twenty) {
    std::vector<std::pair<uint64_t, uint64_t>> sent;  // zone, sequence
    for (int i = 0; i < 64; ++i) {
      address[1] = static_cast<unsigned char>(i % 16);
      uint64_t zone = pace.zone_of_address(address, 4);
      sent.push_back({zone, pace.lookup_started(0, zone, now)});
    }
    now += 100;  // (past twice the time-out of 10 ms answers)
    for (size_t i = 0; i < sent.size(); ++i) {
      bool late = static_cast<int>(i % 20) < late_of_twenty;
      uint64_t sign = 0;
      if (late)
        pace.query_late(0, sent[i].first, sent[i].second, false, false, now, &sign);
      else
        pace.query_replied(0, sent[i].first, sent[i].second, 10, reply_code::definite, now);
      pace.lookup_ended(0, sent[i].first,
                        late ? lookup_outcome::unanswered : lookup_outcome::definite, late, false,
                        sent[i].second, now);
    }
  };
  epoch(0);  // (every zone answers once)
  for (int i = 0; i < 30; ++i)
    epoch(2);
  EXPECT_EQ(128, pace.window());
  for (int i = 0; i < 10; ++i)
    epoch(3);
  EXPECT_EQ(128, pace.window());
  epoch(10);
  EXPECT_LT(pace.window(), 128);
}

// A lookup's first query late with nothing sent after it answered is the
// server dropping all (TCP's time-out); its later try late so is not: its
// name went unanswered already.
// 32 lookups over sixteen zones answered, then 32 first queries late: a
// sign of load where queries were sent after them and none of those was
// answered (the server dropped all), not where each was the latest sent
// when it went late (a window with one out shows nothing of the server),
// nor where they were queries sent again.
TEST(Pacer, OnlyFirstQueriesLateWithThoseSentAfterThemUnansweredNarrowTheWindow) {
  struct {
    bool sent_again, one_at_a_time, narrows;
  } cases[] = {{false, false, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sent_again << c.one_at_a_time);
    pacer pace(128, false, 1);
    pace.use_timing(1000, 2);
    unsigned char address[4] = {10, 0, 0, 1};
    int64_t now = 0;
    auto start = [&](int i) {
      address[1] = static_cast<unsigned char>(i % 16);
      uint64_t zone = pace.zone_of_address(address, 4);
      return std::make_pair(zone, pace.lookup_started(0, zone, now));
    };
    std::vector<std::pair<uint64_t, uint64_t>> sent;  // zone, sequence
    for (int i = 0; i < (c.one_at_a_time ? 32 : 64); ++i)
      sent.push_back(start(i));
    now += 10;
    for (size_t i = 0; i < 32; ++i)  // (every zone answers)
      pace.query_replied(0, sent[i].first, sent[i].second, 10, reply_code::definite, now);
    for (int i = 32; i < 64; ++i) {
      now += 100;
      if (c.one_at_a_time)
        sent.push_back(start(i));
      uint64_t sign = 0;
      const auto& late = sent[static_cast<size_t>(i)];
      pace.query_late(0, late.first, late.second, c.sent_again, false, now + 100, &sign);
    }
    EXPECT_EQ(c.narrows, pace.window() < 128) << pace.window();
  }
}

// A service's lookups waiting for room to be sent again hold the new
// lookups of every service: the server holds every service's queries,
// and a last try waits for the pipe of all to have room.
TEST(Pacer, ResendsWaitingForRoomHoldEveryServicesNewLookups) {
  two_services run;
  EXPECT_EQ(admission::go, run.pace.admit(1, run.zone, 0, 0));
  run.pace.resends_waiting(0, 3);
  EXPECT_EQ(admission::wait, run.pace.admit(0, run.zone, 0, 0));
  EXPECT_EQ(admission::wait, run.pace.admit(1, run.zone, 0, 0));
  run.pace.resends_waiting(0, 0);
  EXPECT_EQ(admission::go, run.pace.admit(1, run.zone, 0, 0));
}

// A lookup let go holds its room in the pipe until it starts: another
// service's thread deciding on a last try meanwhile counts it (sent from
// another socket, the new lookup may reach the server first and take the
// place the last try was given). Let go but not started, it gives it back.
TEST(Pacer, ALookupLetGoHoldsItsRoomAgainstAnotherServicesLastTry) {
  two_services run;
  uint64_t sequence = run.start(0, 3, 0).back();
  // (a lone miss in a pipe of 8, where the server held 4: room below 4)
  EXPECT_EQ(admission::go, run.pace.admit(0, run.zone, 3, 0));
  EXPECT_FALSE(run.pace.may_send_last(1, 8, 4, false, 0));
  run.pace.lookup_started(0, run.zone, 0);
  run.pace.admissions_done(0);
  EXPECT_FALSE(run.pace.may_send_last(1, 8, 4, false, 0));
  run.pace.lookup_ended(0, run.zone, lookup_outcome::definite, false, false, sequence, 5);
  EXPECT_EQ(admission::go, run.pace.admit(0, run.zone, 3, 5));
  EXPECT_FALSE(run.pace.may_send_last(1, 8, 4, false, 5));
  run.pace.admissions_done(0);
  EXPECT_TRUE(run.pace.may_send_last(1, 8, 4, false, 5));
}

// What the server held of ours when a query came: the answers since to
// those sent before it. Two answers of another thread's that arrived in
// the query's own millisecond (read after it was sent) most likely set it
// off and left the server before it came: not counted, the server's four
// later ones are, and four of six before it answered is a burst.
TEST(Pacer, AnswersArrivedInAQuerysMillisecondAreNotCountedAsHeldWhenItCame) {
  two_services run;
  std::vector<uint64_t> sent = run.start(1, 2, 0), later = run.start(0, 4, 5);
  sent.insert(sent.end(), later.begin(), later.end());
  uint64_t answers_then = run.pace.answers();
  int sent_into = run.pace.pipe_now() + 1;
  uint64_t missing = run.pace.lookup_started(0, run.zone, 5);
  for (size_t i = 0; i < sent.size(); ++i)
    run.pace.query_replied(i < 2 ? 1 : 0, run.zone, sent[i], 5, reply_code::definite,
                           i < 2 ? 5 : 10);
  bool burst = false;
  EXPECT_EQ(4, run.pace.held_when_missing(missing, answers_then, 5, sent_into, &burst));
  EXPECT_TRUE(burst);
}

// A lone miss's last try goes below what the server held when its query
// went missing (6 here), but while other last tries go (a burst's here:
// the server shown full, room for 4, half of the 8 it held), within their
// room: the answers the lone miss counted may have left the server before
// it read the query, another thread reading them late. And while any last
// try goes, in its round and the next, new lookups of every service stay
// within its room: sent from another socket, one may reach the server
// first and take the place the last try was given.
TEST(Pacer, ALastTryWhileOthersGoStaysWithinTheirRoomAndNewLookupsToo) {
  two_services run;
  std::vector<uint64_t> sent = run.start(0, 5, 0);
  EXPECT_TRUE(run.pace.room(1, 0, 0));  // (nothing recovering: the share of 64)
  run.pace.admissions_done(1);
  // A lone miss: 5 out, below the 6 the server held; then 6 out, none new.
  EXPECT_TRUE(run.pace.may_send_last(1, 8, 6, false, 0));
  EXPECT_FALSE(run.pace.room(1, 0, 0));
  // A burst's: room for 4 (half of 8); with 4 out, no new lookup, nor a
  // lone miss's last try, though the server held 6 by its own count.
  EXPECT_FALSE(run.pace.may_send_last(0, 40, 8, true, 5));
  for (int i = 0; i < 2; ++i)
    run.pace.lookup_ended(0, run.zone, lookup_outcome::definite, false, false, sent[i], 5);
  EXPECT_FALSE(run.pace.room(1, 0, 0));
  EXPECT_FALSE(run.pace.may_send_last(1, 8, 6, false, 5));
  run.pace.lookup_ended(0, run.zone, lookup_outcome::definite, false, false, sent[2], 6);
  EXPECT_TRUE(run.pace.may_send_last(1, 8, 6, false, 6));
}

TEST(Pacer, ALastTryGoesOnlyAmongTheFirstSocketOfQueriesOfASchedulingPeriod) {
  // However much room there is, a last try goes only among the first 128
  // queries sent within 24 ms, of any kind: a server that waits that long
  // for a processor finds each one in its socket, and drops what came past
  // it. A fixed window keeps no such bound.
  struct {
    bool fixed;
    int new_lookups_first, last_tries;
  } cases[] = {{false, 0, 128}, {false, 100, 28}, {false, 127, 1}, {true, 100, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fixed << " " << c.new_lookups_first);
    pacer pace(4096, c.fixed, 1);
    pace.use_timing(1000, 2);
    uint64_t zone = pace.zone_of_address(OTHER_ZONE, 4);
    for (int i = 0; i < c.new_lookups_first; ++i)
      pace.lookup_started(0, zone, 100);
    int sent = 0;
    while (sent < 1000 && pace.may_send_last(0, 0, -1, false, 100)) {
      pace.query_sent_again(0, zone, true, 100);
      ++sent;
    }
    EXPECT_EQ(c.last_tries, sent);
    EXPECT_TRUE(pace.may_send_last(0, 0, -1, false, 100 + 24));  // (the next period)
  }
}

TEST(QuerySchedule, ALastTryOfABurstOfMissesGoesOnlyIntoHalfOfWhatTheServerHeld) {
  // 40 lookups go out at once; the server answers the first 8 and a later
  // query of their zone, and drops the rest (past what it takes at once).
  // Each lost one's last try: the first two (an eighth or less of those
  // before them unanswered) go at once; past them, a burst, where the
  // server held 8 of ours: only while fewer than 4 are out (half of 8, and
  // never fewer than the least window), so two more, and no new lookup
  // while 4 are out, unless a query taken for lost is answered after all
  // (the misses were as likely slow). With every one before it answered, a
  // lost one goes at once however many are out.
  struct {
    bool burst, answered_after_all;
    size_t resent_at_once;
  } cases[] = {{true, false, 4}, {true, true, 4}, {false, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.burst << c.answered_after_all);
    paced_run run;
    std::vector<paced_lookup> batch(40);
    uint64_t zone = run.pace.zone_of_address(OTHER_ZONE, 4);
    for (paced_lookup& lookup : batch)
      run.schedule.start(&lookup, zone, 10);
    paced_lookup* later = run.start(OTHER_ZONE, 11);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (c.burst ? i < 8 : i != 20) {
        run.schedule.replied(&batch[i], 0, reply_code::definite, 20);
        run.schedule.end(&batch[i], lookup_outcome::definite, 20);
      }
    }
    run.schedule.replied(later, 0, reply_code::definite, 21);
    run.schedule.end(later, lookup_outcome::definite, 21);
    std::vector<paced_lookup*> over, again;
    run.schedule.due(40, &over, &again);
    ASSERT_EQ(c.resent_at_once, again.size());
    if (!c.burst)
      continue;
    // (meanwhile no new lookup takes the room either, in any service)
    EXPECT_FALSE(run.pace.room(0, 0, 0));
    if (c.answered_after_all) {
      run.schedule.replied(again[0], 0, reply_code::definite, 42);
      EXPECT_TRUE(run.pace.room(0, 0, 0));
      continue;
    }
    // (those answered, four more go: the pipe below half of 8)
    for (paced_lookup* lookup : again) {
      run.schedule.replied(lookup, 1, reply_code::definite, 45);
      run.schedule.end(lookup, lookup_outcome::definite, 45);
    }
    again.clear();
    run.schedule.due(50, &over, &again);
    EXPECT_EQ(4u, again.size());
  }
}

TEST(QuerySchedule, ALoneMissesLastTryGoesBelowWhatTheServerHeldWhenItWentMissing) {
  // Three queries of a zone measured at 500 ms, then 37 of one at 5 ms at
  // once; the server answers 36 of those and a later one, and drops the
  // last: it went missing into a pipe of 40 where the server held 36 (the
  // slow three unanswered yet: no burst). With 38 out again when it is
  // lost, its last try waits, where the pipe below the one it went
  // missing in would have let it go; it goes once the pipe is below 36.
  paced_run run;
  paced_lookup* measured = run.start(SILENT_ZONE, 0);
  run.schedule.replied(measured, 0, reply_code::definite, 500);
  run.schedule.end(measured, lookup_outcome::definite, 500);
  for (int i = 0; i < 3; ++i)
    run.start(SILENT_ZONE, 500);
  uint64_t zone = run.pace.zone_of_address(OTHER_ZONE, 4);
  std::vector<paced_lookup> fast(37), more(35);
  for (paced_lookup& lookup : fast)
    run.schedule.start(&lookup, zone, 510);
  paced_lookup* later = run.start(OTHER_ZONE, 511);
  for (size_t i = 0; i < 36; ++i) {
    run.schedule.replied(&fast[i], 0, reply_code::definite, 515);
    run.schedule.end(&fast[i], lookup_outcome::definite, 515);
  }
  run.schedule.replied(later, 0, reply_code::definite, 516);
  run.schedule.end(later, lookup_outcome::definite, 516);
  for (paced_lookup& lookup : more)
    run.schedule.start(&lookup, zone, 517);
  std::vector<paced_lookup*> over, again;
  run.schedule.due(530, &over, &again);
  EXPECT_EQ(1, fast.back().sent);
  for (size_t i = 0; i < 3; ++i) {
    run.schedule.replied(&more[i], 0, reply_code::definite, 531);
    run.schedule.end(&more[i], lookup_outcome::definite, 531);
  }
  run.schedule.due(531, &over, &again);
  EXPECT_EQ(2, fast.back().sent);
}

TEST(QuerySchedule, AQuerySentAgainShowsADropOnlyIfTheOneBeforeItGetsNoAnswerInItsTimeOut) {
  // 64 lookups over sixteen zones that answer in 10 ms are lost (a later
  // query of each zone answered first), sent again, and answered. Where
  // their first queries' answers never come, those were dropped: the
  // window narrows once their time-out has passed. Where they come after
  // all (answers that spread over a second), nothing was dropped.
  for (bool answered_after : {false, true}) {
    SCOPED_TRACE(answered_after);
    // (three tries: the ones sent again are no last tries, which a burst
    // would hold back)
    pacer pace(1000, false, 1);
    pace.use_timing(1000, 3);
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

TEST(QuerySchedule, AnEngineSeesTheLossesThatAnotherEnginesAnswersShow) {
  // Two engines over one pacer; the first window goes out at once, before
  // any round trip is known. The server drops all of the first engine's
  // queries and answers the second's, sent after them in the same zone:
  // the first engine takes its own for lost within a few time-outs of the
  // shortest, not after the first time-out of a second.
  pacer pace(1000, false, 2);
  pace.use_timing(1000, 2);
  query_schedule first(&pace, 0), second(&pace, 1);
  const unsigned char address[4] = {10, 3, 3, 1};
  uint64_t zone = pace.zone_of_address(address, 4);
  std::vector<paced_lookup> dropped(4);
  paced_lookup answered;
  for (paced_lookup& lookup : dropped)
    first.start(&lookup, zone, 0);
  second.start(&answered, zone, 0);
  second.replied(&answered, 0, reply_code::definite, 5);
  second.end(&answered, lookup_outcome::definite, 5);
  std::vector<paced_lookup*> over, again;
  for (int64_t now = 0; now < 200; now = first.next_due_ms(now))
    first.due(now, &over, &again);
  for (const paced_lookup& lookup : dropped)
    EXPECT_TRUE(lookup.late || lookup.sent == 2);
}

TEST(QuerySchedule, AWindowNarrowedOnTimeOutsIsRestoredWhenTheirAnswersCome) {
  // A first window of lookups goes out and nothing answers for a while:
  // each goes late with nothing answered after it, the signs of a server
  // that dropped all, and the window halves. Then their answers come after
  // all (the server, or this machine, was slow): half of those signs
  // answered, the window is what it was; with none answered, it stays.
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered);
    paced_run run;
    int first = run.pace.window();
    std::vector<paced_lookup> batch(static_cast<size_t>(first));
    uint64_t zone = run.pace.zone_of_address(OTHER_ZONE, 4);
    for (paced_lookup& lookup : batch)
      run.schedule.start(&lookup, zone, 10);
    std::vector<paced_lookup*> over, again;
    run.schedule.due(500, &over, &again);
    ASSERT_LT(run.pace.window(), first);
    if (answered) {
      for (paced_lookup& lookup : batch) {
        run.schedule.replied(&lookup, 0, reply_code::definite, 510);
        run.schedule.end(&lookup, lookup_outcome::definite, 510);
      }
    }
    EXPECT_EQ(answered, run.pace.window() >= first) << run.pace.window();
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

TEST(QuerySchedule, AZoneNeverAnsweredWhoseLookupsWentMissingInABurstIsCheckedOnce) {
  // Sixteen lookups of a zone that answers, half of them answered, then
  // four of a zone that never answered: those go missing in a burst.
  // With four more of that zone held apart for its verdict (eight wait on
  // it), one of its four is sent again well before its wait is over, and
  // one only; with none held, none is (a dead zone's four cost no more).
  struct {
    int held_apart;
    int sent_again_soon;
  } cases[] = {{4, 1}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_apart);
    paced_run run;
    std::vector<paced_lookup*> answering, silent;
    for (int i = 0; i < 16; ++i)
      answering.push_back(run.start(OTHER_ZONE, 10));
    for (int i = 0; i < 4; ++i)
      silent.push_back(run.start(SILENT_ZONE, 10));
    for (int i = 0; i < 8; ++i) {
      run.schedule.replied(answering[static_cast<size_t>(i)], 0, reply_code::definite, 15);
      run.schedule.end(answering[static_cast<size_t>(i)], lookup_outcome::definite, 15);
    }
    std::vector<paced_lookup*> over, again;
    int64_t now = 15;
    bool held = false;
    int soon = 0;
    for (; now < 500 && now >= 0; now = run.schedule.next_due_ms(now)) {
      run.schedule.due(now, &over, &again);
      uint64_t zone = run.pace.zone_of_address(SILENT_ZONE, 4);
      if (!held && run.ask(zone, 12, now) == admission::hold) {
        held = true;
        for (int i = 1; i < c.held_apart; ++i)
          run.ask(zone, 12, now);
      }
    }
    for (paced_lookup* lookup : silent)
      soon += lookup->sent == 2;
    EXPECT_TRUE(held);
    EXPECT_EQ(c.sent_again_soon, soon);
  }
}

TEST(QuerySchedule, ALastTryGoesOnAnAnswerNoQuerySentSinceHasSpent) {
  // A zone measured at 8 ms; two of its queries sent at 10 ms, the later
  // answered at 18 ms, and a new lookup sent at 19 ms in the room that
  // answer freed: the earlier is lost at 20 ms. Its last try waits for an
  // answer of its own (sent at once, it would reach a server that may be
  // full), new lookups going on meanwhile; the answer to another query
  // out, at 30 ms, sends it.
  paced_run run;
  paced_lookup* measured = run.start(SILENT_ZONE, 0);
  run.schedule.replied(measured, 0, reply_code::definite, 8);
  run.schedule.end(measured, lookup_outcome::definite, 8);
  paced_lookup* lost = run.start(SILENT_ZONE, 10);
  paced_lookup* later = run.start(SILENT_ZONE, 10);
  paced_lookup* other = run.start(OTHER_ZONE, 12);
  run.schedule.replied(later, 0, reply_code::definite, 18);
  run.schedule.end(later, lookup_outcome::definite, 18);
  run.start(OTHER_ZONE, 19);
  std::vector<paced_lookup*> over, again;
  for (int64_t now = 19; now < 30; ++now) {
    run.schedule.due(now, &over, &again);
    ASSERT_EQ(1, lost->sent) << now;
  }
  uint64_t zone = run.pace.zone_of_address(OTHER_ZONE, 4);
  EXPECT_EQ(admission::go, run.ask(zone, 3, 29));
  run.schedule.replied(other, 0, reply_code::definite, 30);
  run.schedule.end(other, lookup_outcome::definite, 30);
  run.schedule.due(30, &over, &again);
  EXPECT_EQ(2, lost->sent);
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
