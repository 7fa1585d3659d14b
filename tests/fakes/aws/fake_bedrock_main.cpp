// fake_bedrock: a Bedrock Runtime on loopback for the integration tests,
// checking every request's SigV4 signature against the keys it is given.
//
//   fake_bedrock -access-key ID -secret-key SECRET [-region R]
//
// Converse answers "Hello from fake Bedrock." whole; ConverseStream sends
// it in three deltas. Prints "fake bedrock listening on <url>" once it
// listens (on a free port) and stops on SIGINT or SIGTERM.

#include <signal.h>

#include <boost/system/system_error.hpp>
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/fakes/aws/fake_bedrock.h"

namespace {

namespace aws = pontrel::tests::fakes::aws;
namespace fakes = pontrel::tests::fakes;

}  // namespace

int main(int argc, char** argv) {
  pontrel::platform::sigv4::Credentials keys;
  std::string region = "us-east-1";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "-access-key") {
      keys.access_key_id = argv[i + 1];
    } else if (arg == "-secret-key") {
      keys.secret_access_key = argv[i + 1];
    } else if (arg == "-region") {
      region = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s -access-key ID -secret-key SECRET [-region R]\n", argv[0]);
      return 2;
    }
  }
  if (keys.access_key_id.empty() || keys.secret_access_key.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s -access-key ID -secret-key SECRET [-region R]\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the server's threads start, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    aws::FakeBedrock bedrock(keys, region);
    bedrock.OnConverse([](const fakes::FakeRequest&, const std::string&) {
      return fakes::FakeAnswer::Fixed(200, aws::BedrockConverseAnswer("Hello from fake Bedrock.", 9, 5));
    });
    bedrock.OnConverseStream([](const fakes::FakeRequest&, const std::string&) {
      return aws::BedrockStreamAnswer(
          aws::BedrockTextEvents({"Hello ", "from fake ", "Bedrock."}, 9, 5));
    });
    std::printf("fake bedrock listening on %s\n", bedrock.url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "fake_bedrock: cannot listen: %s\n", e.what());
    return 1;
  }
  return 0;
}
