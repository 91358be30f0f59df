/*
 * Tests the audit record, which goes both to standard error and to an in-memory ring, and the
 * Failure type that turns errors into HTTP answers. The tests capture standard error around the
 * calls to see what was printed. Ring, process environment and serving environment are shared by
 * the whole process, so a test that changes an environment puts it back at its end.
 */
#include "core/audit.hpp"

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "core/failure.hpp"

namespace km = keldmarch_mail;

// The ring is process-wide; this executable owns it, so the tests run in order.
TEST(Audit, RingStartsEmptyThenKeepsTheLastHundredOldestFirst) {
    // Holds only while nothing in this process has recorded an event, so this test has to come
    // before the others.
    EXPECT_TRUE(km::tenant::recent_audit_events().empty());
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 150; ++i) km::tenant::audit_event("test.event", "ok", std::to_string(i));
    const std::string err = testing::internal::GetCapturedStderr();
    auto events = km::tenant::recent_audit_events();
    ASSERT_EQ(events.size(), 100u);
    // 150 events went into a ring of 100, so 1 to 50 have been dropped and 51 is the oldest left.
    // Standard error still received all 150 lines.
    EXPECT_EQ(events.front().at("detail").as_string(), "51");
    EXPECT_EQ(events.back().at("detail").as_string(), "150");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 150);
}

TEST(Audit, RecordIsOneSortedLineWithEscapedDetail) {
    testing::internal::CaptureStderr();
    km::tenant::audit_event("auth.logout", "ok", "a \"quoted\"\nline");
    const std::string err = testing::internal::GetCapturedStderr();
    // The line break inside the detail is written as an escape, so it cannot split the record into
    // two lines.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // Members are sorted by name, which puts the changing time stamp last; comparing only the
    // start leaves it out.
    EXPECT_TRUE(err.starts_with(
        R"({"component":"keldmarch-mail-gateway","detail":"a \"quoted\"\nline","event":"auth.logout","outcome":"ok","ts":)"))
        << err;
}

TEST(Failure, AnswerIsStatusAndErrorMember) {
    auto a = km::Failure{"Mailbox not found.", 404}.answer();
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(a.headers.first("content-type"), "application/json");
    EXPECT_EQ(a.body, R"({"error":"Mailbox not found."})");
}

TEST(Failure, BackendAuditsAndPrintsTheChainOnlyUnderDebug) {
    struct Case {
        const char* debug;  // nullptr: unset
        bool prints;
    };
    // Only the exact text "1" turns printing on; "true" and " 1" with a leading blank do not.
    for (auto c : {Case{nullptr, false}, Case{"1", true}, Case{"true", false}, Case{" 1", false}}) {
        if (c.debug) {
            setenv("MAIL_DEBUG", c.debug, 1);
        } else {
            unsetenv("MAIL_DEBUG");
        }
        testing::internal::CaptureStderr();
        // Context is put in front of the cause, so the chain reads "fetch session: connection
        // refused". The client gets the general message with status 502, and the audit event is
        // recorded whether or not the chain is printed.
        auto f = km::Failure::backend(km::Error("connection refused").context("fetch session"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.http_status, 502);
        EXPECT_EQ(f.message,
                  "The mail server could not complete the request. Check the mailbox and server "
                  "queue before retrying.");
        EXPECT_NE(err.find(R"("event":"jmap.upstream","outcome":"error")"), std::string::npos);
        EXPECT_EQ(err.find("JMAP error: fetch session: connection refused\n") != std::string::npos,
                  c.prints)
            << (c.debug ? c.debug : "unset");
    }
    unsetenv("MAIL_DEBUG");
}

TEST(Failure, BackendReadsMailDebugThroughTheServingEnvironmentAtEveryFailure) {
    std::string value = "1";
    // The reader captures value by reference, so each assignment in the loop is visible to the
    // next failure without installing it again.
    km::set_serving_env([&value](std::string_view name) -> std::optional<std::string> {
        if (name == "MAIL_DEBUG") return value;
        return std::nullopt;
    });
    unsetenv("MAIL_DEBUG");  // the process environment is not what is read
    for (const char* now : {"1", "0", "1"}) {
        value = now;
        testing::internal::CaptureStderr();
        (void)km::Failure::backend(km::Error("connection refused"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("JMAP error: connection refused\n") != std::string::npos, value == "1")
            << value;
    }
    // The installed reader refers to a local variable, so it must be replaced before this test
    // returns.
    km::set_serving_env(km::process_env());
}
