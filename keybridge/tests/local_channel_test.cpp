// The local command channel over real AF_UNIX stream sockets.
#include <keybridge/keybridge.h>
#include <stb/testing/sandbox.h>
#include <stb/unique_fd.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using stb::testing::LogCapture;

namespace {

using Bytes = std::vector<unsigned char>;

// Returns the new directory, or an empty string when it cannot be made. An empty TMPDIR counts as
// unset. mkdtemp replaces the six X characters inside the string's own buffer, so templ holds the
// real name afterwards; the caller removes the directory.
std::string temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kb-XXXXXX";
  return ::mkdtemp(templ.data()) != nullptr ? templ : std::string();
}

// Counts every directory entry, including the two dot entries and the descriptor opendir itself
// uses. That surplus is the same at each call, so compare two counts and don't read one as the
// number of open files.
int open_fds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// What is waiting in the stream right now, without blocking.
Bytes pending(int fd) {
  Bytes out;
  unsigned char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Zero means end of stream and a negative result means nothing waiting or an error; both end
    // the loop, so an empty result does not tell an open connection from a closed one. The bytes
    // returned are consumed.
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// The expected log tag. The number is the one the channel code passes to debug_log by hand, so
// changing it there means changing the expectations here.
std::string tag(const char* function, int line) {
  return std::string("<TAVDEBUG csvc: ") + function + " : " + std::to_string(line) + ">";
}

// A listening socket from qvcom_local_srv, a client from qvcom_local_connect
// and the server's side of that connection.
class LocalChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/cmd";
    int fd = -1;
    ASSERT_EQ(0, qvcom_local_srv(path_.c_str(), &fd));
    server_.reset(fd);
    // The listener's backlog completes the connection before accept is called, so one thread can
    // connect first and accept afterwards. server_ already owns the earlier descriptor, which
    // frees fd for reuse.
    ASSERT_EQ(0, qvcom_local_connect(path_.c_str(), &fd));
    client_.reset(fd);
    peer_.reset(::accept(server_.get(), nullptr, nullptr));
    ASSERT_TRUE(peer_.ok());
  }
  // Closing a listening socket leaves its file behind, and rmdir removes only an empty directory,
  // so the file has to go first.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // Sends raw bytes without adding a length, which lets a test write a frame that is cut short or
  // announces a false length.
  void put(const Bytes& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(peer_.get(), bytes.data(), bytes.size()));
  }

  std::string dir_, path_;
  stb::unique_fd server_, client_, peer_;
};

}  // namespace

// send_cmd writes the length straight from a uint32_t in memory, so its byte order on the stream
// is the host's.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the frames below are written little-endian");

TEST_F(LocalChannel, FrameOfAbcRoundTrips) {
  ASSERT_EQ(0, qvcom_local_send_cmd(client_.get(), "abc", 3));
  // Four length bytes and three payload bytes. Reading them raw checks the stream format itself,
  // which a get_cmd call would hide.
  Bytes frame(7);
  ASSERT_EQ(0, qvcom_local_try_read(peer_.get(), frame.data(), 7));
  EXPECT_EQ((Bytes{0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}), frame);

  ASSERT_EQ(0, qvcom_local_try_write(peer_.get(), frame.data(), 7));
  // get_cmd adds no terminator; the zeroed spare bytes are what make "abc" a valid C string for
  // the comparison below.
  char buf[8] = {};
  uint32_t len = sizeof buf;
  ASSERT_EQ(0, qvcom_local_get_cmd(client_.get(), buf, &len));
  EXPECT_EQ(3u, len);
  EXPECT_STREQ("abc", buf);

  // The exact transfers work on descriptors other than sockets as well.
  int pipe_fds[2];
  ASSERT_EQ(0, ::pipe(pipe_fds));
  stb::unique_fd in(pipe_fds[0]), out(pipe_fds[1]);
  ASSERT_EQ(0, qvcom_local_send_cmd(out.get(), "abc", 3));
  ASSERT_EQ(0, qvcom_local_try_read(in.get(), frame.data(), 7));
  EXPECT_EQ((Bytes{0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}), frame);
}

// The arguments are checked before the length goes out. A refused call that had already sent it
// would make the receiver take the next frame's first bytes as payload.
TEST_F(LocalChannel, SendRefusesBadArgumentsWithoutWriting) {
  LogCapture log;
  EXPECT_EQ(-1, qvcom_local_send_cmd(client_.get(), "abc", 0));
  EXPECT_EQ(-1, qvcom_local_send_cmd(client_.get(), nullptr, 3));
  EXPECT_EQ(-1, qvcom_local_send_cmd(-1, "abc", 3));
  EXPECT_TRUE(pending(peer_.get()).empty());
  EXPECT_TRUE(log.records().empty());
}

// A length above the capacity is refused after only its four bytes were read: the payload stays in
// the stream and the caller's len keeps its value. With length 3 and capacity 2, "abc" is left
// over.
TEST_F(LocalChannel, GetCmd) {
  struct Case {
    const char* what;
    Bytes stream;  // what the peer sent
    uint32_t capacity;
    int result;
    uint32_t len_after;
    std::string payload;
    Bytes left;       // still in the stream afterwards
    std::string log;  // line-175 text, or none
  } const cases[] = {
      {"empty frame, no capacity", {0, 0, 0, 0, 'x'}, 0, 0, 0, "", {'x'}, ""},
      {"empty frame, room to spare", {0, 0, 0, 0, 'x'}, 16, 0, 0, "", {'x'}, ""},
      {"capacity equal to the length", {3, 0, 0, 0, 'a', 'b', 'c', 'x'}, 3, 0, 3, "abc", {'x'}, ""},
      {"capacity one smaller", {3, 0, 0, 0, 'a', 'b', 'c'}, 2, -1, 2, "", {'a', 'b', 'c'},
       "respond buffer is too small, *len=2, bytes=3"},
      {"length 0x80000000 against a capacity just below", {0, 0, 0, 0x80, 'a'}, 0x7fffffff, -1, 0x7fffffff, "",
       {'a'}, "respond buffer is too small, *len=2147483647, bytes=-2147483648"},
      {"length 0xffffffff", {0xff, 0xff, 0xff, 0xff}, 16, -1, 16, "", {},
       "respond buffer is too small, *len=16, bytes=-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    put(c.stream);
    char buf[16] = {};
    // The stated capacity may exceed buf, because 0x7fffffff is used only with a length that is
    // refused before anything is stored. The comparison must be unsigned: as signed values,
    // 2147483647 < -2147483648 is false and the read would go ahead.
    uint32_t len = c.capacity;
    EXPECT_EQ(c.result, qvcom_local_get_cmd(client_.get(), buf, &len));
    EXPECT_EQ(c.len_after, len);
    EXPECT_EQ(c.payload, std::string(buf));
    // This also drains the leftovers. All cases share one connection, so a byte left here would
    // become part of the next case's length.
    EXPECT_EQ(c.left, pending(client_.get()));
    const auto records = log.records();
    if (c.log.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(1u, records.size());
      EXPECT_EQ(4, records[0].prio);
      EXPECT_EQ(tag("qvcom_local_get_cmd", 175), records[0].tag);
      EXPECT_EQ(c.log, records[0].text);
    }
  }
}

TEST_F(LocalChannel, NullArgumentsAreRefusedQuietly) {
  LogCapture log;
  const int fds = open_fds();
  // A marker no call should overwrite: the result is stored only on success.
  int32_t fd = 12345;
  char buf[4];
  uint32_t len = sizeof buf;
  const std::string other = dir_ + "/other";
  EXPECT_EQ(-1, qvcom_local_srv(nullptr, &fd));
  EXPECT_EQ(-1, qvcom_local_srv(other.c_str(), nullptr));
  EXPECT_EQ(-1, qvcom_local_connect(nullptr, &fd));
  EXPECT_EQ(-1, qvcom_local_connect(path_.c_str(), nullptr));
  EXPECT_EQ(-1, qvcom_local_get_cmd(-1, buf, &len));
  EXPECT_EQ(-1, qvcom_local_get_cmd(client_.get(), nullptr, &len));
  EXPECT_EQ(-1, qvcom_local_get_cmd(client_.get(), buf, nullptr));
  EXPECT_EQ(12345, fd);
  EXPECT_EQ(fds, open_fds());
  EXPECT_FALSE(::access(other.c_str(), F_OK) == 0);
  EXPECT_TRUE(log.records().empty());
  // No byte to move: the descriptor is not even looked at.
  EXPECT_EQ(0, qvcom_local_try_read(-1, nullptr, 0));
  EXPECT_EQ(0, qvcom_local_try_write(-1, nullptr, 0));
}

TEST_F(LocalChannel, SetupFailuresLogAndCloseTheSocket) {
  LogCapture log;
  const int fds = open_fds();
  int32_t fd = 12345;
  const std::string nobody = dir_ + "/nobody";
  EXPECT_EQ(-1, qvcom_local_srv(path_.c_str(), &fd));  // the file is there already
  EXPECT_EQ(-1, qvcom_local_connect(nobody.c_str(), &fd));
  EXPECT_EQ(12345, fd);
  // Both calls fail after their socket was created, so an equal count shows that the early returns
  // closed it.
  EXPECT_EQ(fds, open_fds());
  const auto records = log.records();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(tag("qvcom_local_srv", 84), records[0].tag);
  EXPECT_EQ("bind to \"" + path_ + "\" failed \"" + std::strerror(EADDRINUSE) + "\"", records[0].text);
  EXPECT_EQ(tag("qvcom_local_connect", 123), records[1].tag);
  EXPECT_EQ("connect to \"" + nobody + "\" failed \"" + std::strerror(ENOENT) + "\"", records[1].text);
}

TEST_F(LocalChannel, PeerClosingMidFrameFailsTheCall) {
  struct Case {
    const char* what;
    Bytes sent;
    int line;
  } const cases[] = {
      {"nothing", {}, 169},
      {"half a length", {5, 0}, 169},
      {"length and part of the payload", {5, 0, 0, 0, 'a', 'b'}, 182},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own connection, since closing the peer ends it; the fixture's pair stays
    // usable for the writes at the end.
    int fd = -1;
    ASSERT_EQ(0, qvcom_local_connect(path_.c_str(), &fd));
    stb::unique_fd client(fd);
    stb::unique_fd peer(::accept(server_.get(), nullptr, nullptr));
    if (!c.sent.empty()) {
      ASSERT_EQ(0, qvcom_local_try_write(peer.get(), c.sent.data(), c.sent.size()));
    }
    // Bytes already sent are still delivered before the end of stream, so closing first needs no
    // second thread. For {5, 0} the length read gets 2 of 4 bytes; in the last case the length 5
    // arrives whole and the payload read gets 2 of 5.
    peer.reset();
    LogCapture log;
    char buf[16];
    uint32_t len = sizeof buf;
    EXPECT_EQ(-1, qvcom_local_get_cmd(client.get(), buf, &len));
    const auto records = log.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(tag("qvcom_local_get_cmd", c.line), records[0].tag);
    EXPECT_EQ("read local socket failed", records[0].text);
  }

  // Writing to a peer that is gone fails the call instead of raising SIGPIPE.
  LogCapture log;
  peer_.reset();
  EXPECT_EQ(-1, qvcom_local_send_cmd(client_.get(), "abc", 3));
  EXPECT_EQ(-1, qvcom_local_try_write(client_.get(), "abc", 3));
  char buf[3];
  EXPECT_EQ(-1, qvcom_local_try_read(client_.get(), buf, 3));
  const auto records = log.records();
  // Only send_cmd logs, and it stops at the failed length write; the two plain transfers report
  // failure through their result alone.
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(tag("qvcom_local_send_cmd", 143), records[0].tag);
  EXPECT_EQ("write local socket failed", records[0].text);
}

TEST(LocalChannelPath, At107CharactersTheRestIsCut) {
  const std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  ASSERT_LT(dir.size(), 90u);
  const std::string p107 = dir + "/" + std::string(107 - dir.size() - 1, 'a');
  // With a 20-character directory this is 20 + 1 + 86 + 1 = 108, and the Z is the character that
  // gets cut. The cut path is as long as p107, so the different fill letter keeps the two from
  // naming the same file.
  const std::string p108 = dir + "/" + std::string(108 - dir.size() - 2, 'b') + "Z";
  const std::string p108_cut = p108.substr(0, 107);
  ASSERT_EQ(107u, p107.size());
  ASSERT_EQ(108u, p108.size());

  struct stat st;
  int32_t fd = -1;
  ASSERT_EQ(0, qvcom_local_srv(p107.c_str(), &fd));
  stb::unique_fd srv107(fd);
  EXPECT_EQ(0, ::stat(p107.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(0, qvcom_local_connect(p107.c_str(), &fd));
  stb::unique_fd c107(fd);

  ASSERT_EQ(0, qvcom_local_srv(p108.c_str(), &fd));
  stb::unique_fd srv108(fd);
  EXPECT_EQ(0, ::stat(p108_cut.c_str(), &st));
  EXPECT_NE(0, ::stat(p108.c_str(), &st));
  ASSERT_EQ(0, qvcom_local_connect(p108.c_str(), &fd));
  stb::unique_fd c108(fd);
  // Connecting by the full and by the shortened name must reach the same listener, because server
  // and client cut the path alike.
  ASSERT_EQ(0, qvcom_local_connect(p108_cut.c_str(), &fd));
  stb::unique_fd c108_cut(fd);
  // Both clients reach the listener of the shortened path.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(stb::unique_fd(::accept(srv108.get(), nullptr, nullptr)).ok());

  ::unlink(p107.c_str());
  ::unlink(p108_cut.c_str());
  ::rmdir(dir.c_str());
}

namespace {

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// Signals `thread` until the handler ran `more` further times (bounded).
void interrupt(pthread_t thread, int more) {
  // Counts handler runs, not signals sent, because a signal sent while the same one is still
  // pending is merged with it. The loop gives up after 20000 rounds of at least 200 microseconds,
  // about four seconds.
  const int target = g_signals.load() + more;
  for (int i = 0; i < 20000 && g_signals.load() < target; ++i) {
    ::pthread_kill(thread, SIGUSR1);
    ::usleep(200);
  }
}

}  // namespace

TEST_F(LocalChannel, SignalsInterruptingTransfersDoNotShow) {
  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocked calls come back with EINTR
  struct sigaction previous {};
  // The previous action is put back only after all threads are joined, since SIGUSR1 ends the
  // process by default.
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &action, &previous));

  // A receiver blocked before any byte arrived.
  char small[8] = {};
  uint32_t small_len = sizeof small;
  // 1 stands for "not finished": the calls return 0 or -1.
  std::atomic<int> small_rc{1};
  std::thread waiting([&] { small_rc = qvcom_local_get_cmd(client_.get(), small, &small_len); });
  const int before_receiver = g_signals.load();
  interrupt(waiting.native_handle(), 5);
  const int receiver_hits = g_signals.load() - before_receiver;
  EXPECT_EQ(0, qvcom_local_send_cmd(peer_.get(), "abc", 3));
  waiting.join();

  // A sender blocked on a full socket buffer: several buffers' worth, and
  // nobody reads until it was interrupted a few times.
  const uint32_t size = 4u << 20;
  Bytes payload(size);
  // i * 7 alone repeats every 256 bytes; the added block number changes every 4096. Byte 0 is 0
  // and byte 4096 is 1, so a lost or repeated block shows up in the comparison.
  for (uint32_t i = 0; i < size; ++i) payload[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
  Bytes received(size);
  std::atomic<int> got_rc{1}, sent_rc{1};
  uint32_t len = size;
  std::thread sender([&] { sent_rc = qvcom_local_send_cmd(client_.get(), payload.data(), size); });
  const int before_sender = g_signals.load();
  interrupt(sender.native_handle(), 20);
  const int sender_hits = g_signals.load() - before_sender;
  // Started only after the sender was interrupted, because reading would empty the buffer the
  // sender is meant to block on.
  std::thread receiver([&] { got_rc = qvcom_local_get_cmd(peer_.get(), received.data(), &len); });
  // Keeps interrupting both sides while data moves, so signals can also land after part of a
  // transfer. A thread that has finished but is not joined still has a valid handle, which is why
  // the joins come after this loop.
  for (int i = 0; i < 50000 && (got_rc == 1 || sent_rc == 1); ++i) {
    if (sent_rc == 1) ::pthread_kill(sender.native_handle(), SIGUSR1);
    if (got_rc == 1) ::pthread_kill(receiver.native_handle(), SIGUSR1);
    ::usleep(100);
  }
  sender.join();
  receiver.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(0, small_rc.load());
  EXPECT_EQ(3u, small_len);
  EXPECT_STREQ("abc", small);
  EXPECT_GE(receiver_hits, 5);
  EXPECT_GE(sender_hits, 20);
  EXPECT_EQ(0, sent_rc.load());
  EXPECT_EQ(0, got_rc.load());
  EXPECT_EQ(size, len);
  EXPECT_TRUE(payload == received);
}
