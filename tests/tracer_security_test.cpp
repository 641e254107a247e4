// SPDX-License-Identifier: MIT

// The tracing client against a second local user: the trace file that
// another user planted, the settings of a privileged program's caller, and
// secrets in its messages.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/http_server.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_util.h"
#include "tests/support/tracer_test_util.h"
#include "tracer/tracer_client.h"
#include "tracer/tracer_config.h"

namespace {

using zel_test::CountOccurrences;
using zel_test::ReadFile;
using zel_test::StderrCapture;
using zel_test::TempDir;
using zel_test::TestHttpServer;
using zel_test::UseEndpointWithShortRetries;
using zel_test::WaitFor;
using zel_test::WriteFile;

// Sets the client's environment for one test: the target and short timings,
// one request per document.
void UseEndpoint(const std::string& endpoint) {
  UseEndpointWithShortRetries(endpoint);
  setenv("ZEL_TRACE_BATCH_MAX", "1", 1);
}

// The user nobody's ids; false when the system has no such user.
bool NobodyIds(uid_t& uid, gid_t& gid) {
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr) return false;
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  return true;
}

// ---------------------------------------------------------------------------
// The file:// target.

// Writes `text` into the file `name` in `dir`; its path.
std::string WrittenFile(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.path() + name;
  WriteFile(path, text);
  return path;
}

// Posts each of `documents` to the file target `path`, expects each to be
// refused, and returns what the client said on standard error.
std::string SaidWhenFilePostsAreRefused(const std::string& path,
                                        const std::vector<std::string>& documents) {
  UseEndpoint("file://" + path);
  StderrCapture err;
  TracerClient* client = TracerClient::registerClient("test");
  EXPECT_NE(client, nullptr);
  if (client == nullptr) return err.Stop();
  for (const std::string& document : documents) {
    EXPECT_FALSE(client->postTrace(document)) << document;
  }
  client->deregister();
  return err.Stop();
}

TEST(TracerSecurityTest, FileTargetIsCreatedReadableByItsOwnerOnly) {
  TempDir dir;
  const std::string path = dir.path() + "trace.jsonl";
  const mode_t oldMask = umask(022);
  UseEndpoint("file://" + path);
  TracerClient* client = TracerClient::registerClient("test");
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->postTrace("{\"secret\":\"1\"}"));
  client->deregister();
  umask(oldMask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(TracerSecurityTest, SymbolicLinkAtTheTraceFileIsNotFollowedAndSaidOnce) {
  TempDir dir;
  const std::string victim = WrittenFile(dir, "script.sh", "#!/bin/sh\necho fine\n");
  const std::string path = dir.path() + "trace.jsonl";
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  const std::string said =
      SaidWhenFilePostsAreRefused(path, {"{\"cmd\":\"\\nrm -rf ~\\n\"}", "{\"cmd\":\"again\"}"});
  EXPECT_EQ(ReadFile(victim), "#!/bin/sh\necho fine\n");
  EXPECT_EQ(CountOccurrences(said, "zel_tracer: "), 1) << said;
  EXPECT_NE(said.find(path), std::string::npos) << said;
  EXPECT_NE(said.find("symbolic link"), std::string::npos) << said;
}

TEST(TracerSecurityTest, TraceFileWithASecondHardLinkIsRefused) {
  TempDir dir;
  const std::string victim = WrittenFile(dir, "elsewhere", "kept\n");
  const std::string path = dir.path() + "trace.jsonl";
  ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
  const std::string said = SaidWhenFilePostsAreRefused(path, {"{}"});
  EXPECT_EQ(ReadFile(victim), "kept\n");
  EXPECT_NE(said.find("2 links"), std::string::npos) << said;
}

TEST(TracerSecurityTest, TraceFileOfAnotherUserIsRefused) {
  uid_t nobody;
  gid_t nogroup;
  if (geteuid() != 0 || !NobodyIds(nobody, nogroup)) {
    GTEST_SKIP() << "needs root (to give the file to nobody) and the user nobody";
  }
  TempDir dir;
  const std::string path = dir.path() + "trace.jsonl";
  WriteFile(path, "");
  ASSERT_EQ(chown(path.c_str(), nobody, nogroup), 0);
  const std::string said = SaidWhenFilePostsAreRefused(path, {"{}"});
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_NE(said.find("another user"), std::string::npos) << said;
}

TEST(TracerSecurityTest, FifoAtTheTraceFileIsRefusedWithoutBlocking) {
  TempDir dir;
  const std::string path = dir.path() + "trace.jsonl";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  UseEndpoint("file://" + path);
  TracerClient* client = TracerClient::registerClient("test");
  ASSERT_NE(client, nullptr);
  // A reader that never reads keeps the FIFO open, so that only the type
  // check can refuse it; it is ended when the test is.
  std::atomic<bool> posted{false};
  bool result = true;
  std::thread poster([&] {
    result = client->postTrace("{}");
    posted = true;
  });
  const bool returned = WaitFor([&] { return posted.load(); });
  if (!returned) {
    // Unblock the writer so that the test can end: open the reading side.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    poster.join();
    if (fd >= 0) close(fd);
  } else {
    poster.join();
  }
  client->deregister();
  EXPECT_TRUE(returned) << "the post blocked on the FIFO";
  EXPECT_FALSE(result);
}

// ---------------------------------------------------------------------------
// Secrets in messages.

TEST(TracerSecurityTest, RedactedUrlHidesUserInfoAndQuery) {
  using zel_tracer_detail::redactUrl;
  EXPECT_EQ(redactUrl("http://u:S3cr3tPw@host/ingest?token=abc"), "http://***@host/ingest?***");
  EXPECT_EQ(redactUrl("https://host:8123/?query=INSERT&password=x"), "https://host:8123/?***");
  EXPECT_EQ(redactUrl("http://a@b:p@host:1/x"), "http://***@host:1/x");
  EXPECT_EQ(redactUrl("http://host/x?q=1#frag"), "http://host/x?***#frag");
  EXPECT_EQ(redactUrl("http://host/x#a?b"), "http://host/x#a?b");
  EXPECT_EQ(redactUrl("http://host/path"), "http://host/path");
  EXPECT_EQ(redactUrl("http://user@host"), "http://***@host");
}

TEST(TracerSecurityTest, RejectedBatchMessageShowsNoCredentials) {
  TestHttpServer server(TestHttpServer::Mode::kAnswer);
  server.ScriptStatuses({400});
  const std::string port = server.url().substr(std::string("http://127.0.0.1:").size());
  const std::string hostPath = "127.0.0.1:" + port.substr(0, port.find('/')) + "/trace";
  UseEndpoint("http://u:S3cr3tPw@" + hostPath + "?token=T0k3nValue&x=1");
  StderrCapture err;
  TracerClient* client = TracerClient::registerClient("test");
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->postTrace("{\"n\":1}"));
  client->deregister();
  const std::string said = err.Stop();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(said.find("S3cr3tPw"), std::string::npos) << said;
  EXPECT_EQ(said.find("T0k3nValue"), std::string::npos) << said;
  EXPECT_NE(said.find("http://***@" + hostPath + "?*** answered 400"), std::string::npos) << said;
}

// A plain TCP server on 127.0.0.1 that answers every connection with an
// HTTP text at once and closes it: a TLS client's handshake fails there.
class PlainTextServer {
 public:
  PlainTextServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int conn = accept(fd_, nullptr, nullptr);
        if (conn < 0) continue;
        static const char kAnswer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        static_cast<void>(send(conn, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL));
        close(conn);
        ++connections_;
      }
    });
  }
  ~PlainTextServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(TracerSecurityTest, TlsFailureIsSaidOnceWithLibcurlsText) {
  PlainTextServer server;
  UseEndpoint("https://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/trace?k=v");
  setenv("ZEL_TRACE_DEREGISTER_MS", "200", 1);
  StderrCapture err;
  TracerClient* client = TracerClient::registerClient("test");
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->postTrace("{}"));
  // Several failed handshakes: retried, said once.
  EXPECT_TRUE(WaitFor([&] { return server.connections() >= 4; }));
  client->deregister();
  const std::string said = err.Stop();
  EXPECT_EQ(CountOccurrences(said, "TLS with"), 1) << said;
  const std::string shown = "https://***@127.0.0.1:" + std::to_string(server.port()) + "/trace?***";
  EXPECT_NE(
      said.find("TLS with " + shown + " failed: " + curl_easy_strerror(CURLE_SSL_CONNECT_ERROR)),
      std::string::npos)
      << said;
  // libcurl's own detail follows its summary.
  EXPECT_NE(said.find(std::string(curl_easy_strerror(CURLE_SSL_CONNECT_ERROR)) + ": "),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("pw"), std::string::npos) << said;
}

// ---------------------------------------------------------------------------
// Settings given by the program.

TEST(TracerSecurityTest, ConfiguredSettingsReplaceTheEnvironment) {
  TempDir dir;
  const std::string fromEnvironment = dir.path() + "environment.jsonl";
  const std::string configured = dir.path() + "configured.jsonl";
  UseEndpoint("file://" + fromEnvironment);
  EXPECT_FALSE(TracerClient::configure("ZEL_TRACE_ENDPOINT"));
  EXPECT_FALSE(TracerClient::configure("ZEL_TRACE_NO_SUCH=1"));
  EXPECT_FALSE(TracerClient::configure("ZEL_TRACE_GZIP=1\nZEL_TRACE_GZIP=0"));
  EXPECT_TRUE(TracerClient::configure("ZEL_TRACE_ENDPOINT=file://" + configured + "\n"));
  EXPECT_FALSE(TracerClient::configure("ZEL_TRACE_ENDPOINT=file://" + fromEnvironment));
  TracerClient* client = TracerClient::registerClient("test");
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->postTrace("{\"a\":1}"));
  client->deregister();
  EXPECT_EQ(ReadFile(configured), "{\"a\":1}\n");
  EXPECT_FALSE(zel_test::FileExists(fromEnvironment));
}

TEST(TracerSecurityTest, ConfigureAfterTheFirstRegistrationIsRefused) {
  TempDir dir;
  UseEndpoint("file://" + dir.path() + "a.jsonl");
  TracerClient* client = TracerClient::registerClient("test");
  ASSERT_NE(client, nullptr);
  client->deregister();
  EXPECT_FALSE(TracerClient::configure("ZEL_TRACE_ENDPOINT=file://" + dir.path() + "b.jsonl"));
}

// ---------------------------------------------------------------------------
// A set-user-ID program started by another user.

constexpr bool kSanitized = zel_test::kUnderAddressSanitizer || zel_test::kUnderThreadSanitizer;

// A set-user-ID-root copy of the probe program in a directory that nobody
// may enter; removed with the directory.
class SetUidProbe {
 public:
  SetUidProbe() {
    chmod(dir_.path().c_str(), 0755);
    path_ = dir_.path() + "tracer_secure_probe";
    const std::string copy = "cp '" ZEL_TRACER_SECURE_PROBE "' '" + path_ + "'";
    EXPECT_EQ(std::system(copy.c_str()), 0);
    EXPECT_EQ(chown(path_.c_str(), 0, 0), 0);
    EXPECT_EQ(chmod(path_.c_str(), 04755), 0);
  }
  const std::string& dir() const { return dir_.path(); }

  // Runs the probe as nobody with the environment `environment` (words
  // "NAME=value") and the arguments `arguments` (already quoted); returns
  // its exit status.
  int Run(const std::string& environment, const std::string& arguments) {
    const std::string command = "env -i " + environment +
                                " setpriv --reuid=nobody --regid=nogroup --clear-groups -- '" +
                                path_ + "' " + arguments;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  TempDir dir_;
  std::string path_;
};

bool CanRunSetUid(std::string& why) {
  uid_t nobody;
  gid_t nogroup;
  if (kSanitized) {
    why = "a sanitizer's runtime does not run in a set-user-ID program";
  } else if (geteuid() != 0) {
    why = "needs root to make a set-user-ID-root copy";
  } else if (!NobodyIds(nobody, nogroup)) {
    why = "needs the user nobody";
  } else if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
    why = "needs setpriv (util-linux)";
  }
  return why.empty();
}

TEST(TracerSecurityTest, SetUidProgramIgnoresItsCallersTraceTarget) {
  std::string why;
  if (!CanRunSetUid(why)) GTEST_SKIP() << why;
  SetUidProbe probe;
  // A file only root may write, that the caller points the target at.
  const std::string victim = probe.dir() + "root-only";
  WriteFile(victim, "root's own\n");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  const int status = probe.Run("ZEL_TRACE_ENDPOINT=file://" + victim, "'{\"evil\":1}'");
  EXPECT_EQ(status, 3) << "the probe registered a client from its caller's environment";
  EXPECT_EQ(ReadFile(victim), "root's own\n");
}

TEST(TracerSecurityTest, SetUidProgramTakesItsOwnSettingsAndNoProxyOrTuningOfItsCaller) {
  std::string why;
  if (!CanRunSetUid(why)) GTEST_SKIP() << why;
  SetUidProbe probe;
  TestHttpServer server(TestHttpServer::Mode::kAnswer);
  TestHttpServer proxy(TestHttpServer::Mode::kAnswer);
  const std::string proxyUrl = proxy.url().substr(0, proxy.url().rfind('/'));
  const std::string environment = "http_proxy=" + proxyUrl + " HTTP_PROXY=" + proxyUrl +
                                  " ALL_PROXY=" + proxyUrl +
                                  " ZEL_TRACE_GZIP=1 ZEL_TRACE_ENDPOINT=http://127.0.0.1:9/x";
  const std::string settings =
      "ZEL_TRACE_ENDPOINT=" + server.url() + "\nZEL_TRACE_BATCH_DELAY_MS=0";
  EXPECT_EQ(probe.Run(environment, "'{\"n\":1}' '" + settings + "'"), 0);
  EXPECT_TRUE(proxy.requests().empty()) << "the document went through the caller's proxy";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "{\"n\":1}");
  EXPECT_EQ(requests[0].headers.count("content-encoding"), 0u);
}

}  // namespace
