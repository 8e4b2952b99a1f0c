/*
 * Pins down how ParseLessonOptions turns a list of arguments, without the program name, into a
 * ParsedOptions: the option values plus an error text that is empty when the list was understood.
 * The tests run from the defaults through accepted spellings to refused input. They share no
 * state, since each call gets its own argument list. Some refusals are compared word for word,
 * while the long table at the end asks just for a non-empty error on a single line.
 */
#include "zor/app/options.h"

#include <gtest/gtest.h>

#include "zor/sockets/message_windows.h"

namespace zor {
namespace {

TEST(LessonOptionsTest, DefaultsAreTheLessons) {
  const ParsedOptions parsed = ParseLessonOptions({});
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.port, "8000");
  EXPECT_FALSE(parsed.options.headless);
  EXPECT_FALSE(parsed.options.multithreaded);
  EXPECT_FALSE(parsed.options.blocking);
  EXPECT_FALSE(parsed.options.help);
  EXPECT_EQ(parsed.options.address, "0.0.0.0");
  EXPECT_EQ(parsed.options.data, "");
  EXPECT_EQ(parsed.options.max_header_size, 0u);
  EXPECT_EQ(parsed.options.max_request_size, 0u);
  // A single option, --idle-timeout, sets both limits, yet without it they have different
  // defaults.
  EXPECT_EQ(parsed.options.head_timeout, 60);
  EXPECT_EQ(parsed.options.keep_alive_timeout, 75);
}

TEST(LessonOptionsTest, ValueOptionsInBothForms) {
  for (bool equals : {false, true}) {
    // 4294967295 is the largest unsigned 32-bit value and must be accepted; the refusal table
    // below holds the number after it.
    const std::vector<std::pair<std::string, std::string>> given = {
        {"--port", "8081"},          {"--address", "::"},
        {"--data", "/srv/www"},      {"--max-header-size", "4294967295"},
        {"--max-request-size", "0"}, {"--idle-timeout", "5"}};
    std::vector<std::string> args;
    for (const auto& [name, value] : given) {
      // The same pairs run as one argument ("--port=8081") and as two ("--port", "8081"), and both
      // must give equal options.
      if (equals) {
        args.push_back(name + "=" + value);
      } else {
        args.push_back(name);
        args.push_back(value);
      }
    }
    const ParsedOptions parsed = ParseLessonOptions(args);
    // The streamed flag tells which of the two forms failed; going on after an error would only
    // add misleading failures.
    ASSERT_EQ(parsed.error, "") << equals;
    EXPECT_EQ(parsed.options.port, "8081");
    EXPECT_EQ(parsed.options.address, "::");
    EXPECT_EQ(parsed.options.data, "/srv/www");
    EXPECT_EQ(parsed.options.max_header_size, 4294967295u);
    EXPECT_EQ(parsed.options.max_request_size, 0u);
    EXPECT_EQ(parsed.options.head_timeout, 5);
    EXPECT_EQ(parsed.options.keep_alive_timeout, 5);
  }
  const LessonOptions off = ParseLessonOptions({"--idle-timeout=0"}).options;
  EXPECT_EQ(off.head_timeout, 0);
  EXPECT_EQ(off.keep_alive_timeout, 0);
  // "=" belongs to the value in the separate form.
  EXPECT_EQ(ParseLessonOptions({"--data", "=x"}).options.data, "=x");
}

TEST(LessonOptionsTest, ReadsEveryOption) {
  const ParsedOptions parsed =
      ParseLessonOptions({"--headless", "--port", "8080", "--multithreaded", "--blocking"});
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.port, "8080");
  EXPECT_TRUE(parsed.options.headless);
  EXPECT_TRUE(parsed.options.multithreaded);
  EXPECT_TRUE(parsed.options.blocking);
  EXPECT_EQ(ParseLessonOptions({"--port=65535"}).options.port, "65535");
  // The port is kept as text but normalised: "0081" comes back as "81".
  EXPECT_EQ(ParseLessonOptions({"--port", "0081"}).options.port, "81");
  EXPECT_TRUE(ParseLessonOptions({"-h"}).options.help);
  EXPECT_EQ(ParseLessonOptions({}).options.max_body_size, 0u);
  EXPECT_EQ(ParseLessonOptions({"--max-body-size", "1048576"}).options.max_body_size, 1048576u);
  // An explicit 0 is valid and equals the default, so the two cannot be told apart afterwards.
  EXPECT_EQ(ParseLessonOptions({"--max-body-size=0"}).options.max_body_size, 0u);
}

TEST(LessonOptionsTest, MessageThreads) {
  // 0 stands for "not given". It cannot be confused with a user's choice, because a typed 0 is
  // refused below.
  EXPECT_EQ(ParseLessonOptions({}).options.message_threads, 0);  // the machine's default
  EXPECT_EQ(ParseLessonOptions({"--message-threads", "4"}).options.message_threads, 4);
  EXPECT_EQ(ParseLessonOptions({"--message-threads=64"}).options.message_threads, 64);
  // 0 and 65 are the neighbours of the accepted range 1 to 64. The empty value gets the same
  // message, with nothing between the quotes.
  for (const char* bad : {"0", "65", "-1", "two", ""}) {
    const ParsedOptions parsed = ParseLessonOptions({std::string("--message-threads=") + bad});
    EXPECT_EQ(parsed.error, std::string("bad thread count \"") + bad +
                                "\" for --message-threads: expected a number from 1 to 64")
        << bad;
  }
  const int cores = DefaultMessageThreads();
  // The default depends on the machine running the test, so just its bounds can be checked.
  EXPECT_GE(cores, 1);
  EXPECT_LE(cores, kMaxMessageThreads);
  EXPECT_NE(LessonUsage("lesson4").find("--message-threads N"), std::string::npos);
}

TEST(LessonOptionsTest, MessagePoll) {
  // Here the "not given" mark has to be -1, because 0 is a poll time the user may ask for; a typed
  // -1 is refused.
  EXPECT_EQ(ParseLessonOptions({}).options.message_poll, -1);  // the setting's default
  EXPECT_EQ(ParseLessonOptions({"--message-poll", "0"}).options.message_poll, 0);
  EXPECT_EQ(ParseLessonOptions({"--message-poll=100000"}).options.message_poll, 100000);
  // 100001 is one past the highest accepted value, which the line above the loop tests.
  for (const char* bad : {"100001", "-1", "fast", ""}) {
    const ParsedOptions parsed = ParseLessonOptions({std::string("--message-poll=") + bad});
    EXPECT_EQ(parsed.error, std::string("bad poll time \"") + bad +
                                "\" for --message-poll: expected microseconds from 0 to 100000")
        << bad;
  }
}

TEST(LessonOptionsTest, HttpsOptionsComeAsAPair) {
  EXPECT_EQ(ParseLessonOptions({}).options.tls_cert, "");
  // The HTTPS port has its default even when no certificate is named, so tls_port alone does not
  // say that HTTPS was asked for.
  EXPECT_EQ(ParseLessonOptions({}).options.tls_port, "8443");
  // Mixes the separate and the "=" form in one list, which the parser must accept argument by
  // argument.
  const ParsedOptions parsed =
      ParseLessonOptions({"--tls-cert", "c.pem", "--tls-key=k.pem", "--tls-port", "9443"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.tls_cert, "c.pem");
  EXPECT_EQ(parsed.options.tls_key, "k.pem");
  EXPECT_EQ(parsed.options.tls_port, "9443");
  // Naming an HTTPS port leaves the plain port at its default.
  EXPECT_EQ(parsed.options.port, "8000");
}

TEST(LessonOptionsTest, RefusesWhatItDoesNotKnowInOneLine) {
  // Covers missing and empty values, numbers just outside their range, signs, blanks and trailing
  // letters, and a switch given a value. "--port8080" and "--datax=1" show that beginning like a
  // known option is not enough. A certificate without its key, or a key without its certificate,
  // is refused although each option is well formed.
  const std::vector<std::vector<std::string>> bad = {
      {"--port"},
      {"--port", "0"},
      {"--port", "65536"},
      {"--port", "80x"},
      {"--port", "-1"},
      {"--port", ""},
      {"--port="},
      {"--port", "+80"},
      {"--port", " 80"},
      {"--verbose"},
      {"headless"},
      {"--headless=1"},
      {"--port", "99999999999"},
      {"--address"},
      {"--address="},
      {"--data"},
      {"--data="},
      {"--max-header-size", "4294967296"},
      {"--max-request-size", "-1"},
      {"--max-request-size"},
      {"--idle-timeout", "2147484"},
      {"--idle-timeout", "1.5"},
      {"--idle-timeout="},
      {"--port8080"},
      {"--datax=1"},
      {"--max-body-size"},
      {"--max-body-size", "-1"},
      {"--max-body-size=1k"},
      {"--max-body-size", "99999999999999999999"},
      {"--tls-cert", "c.pem"},
      {"--tls-key", "k.pem"},
      {"--tls-cert="},
      {"--tls-port", "0"},
      {"--tls-port", "65536"},
  };
  for (const auto& args : bad) {
    const ParsedOptions parsed = ParseLessonOptions(args);
    std::string joined;
    // The brackets keep empty arguments and blanks visible in a failure message: {"--port", ""}
    // prints as [--port][].
    for (const auto& a : args) joined += "[" + a + "]";
    EXPECT_NE(parsed.error, "") << joined;
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << joined;
  }
  // The message must quote what was wrong: the option's name if it is unknown, the value if that
  // was refused.
  EXPECT_NE(ParseLessonOptions({"--nope"}).error.find("--nope"), std::string::npos);
  EXPECT_NE(ParseLessonOptions({"--port", "abc"}).error.find("abc"), std::string::npos);
}

}  // namespace
}  // namespace zor
