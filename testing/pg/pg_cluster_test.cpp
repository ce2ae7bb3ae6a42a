#include "pg_cluster.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace stb::testing {
namespace {

// The first value of a one-row query; the error text with "!" before it.
std::string query(const std::string& conninfo, const char* sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::string out;
  if (PQstatus(conn) != CONNECTION_OK) {
    out = std::string("!") + PQerrorMessage(conn);
  } else {
    PGresult* r = PQexec(conn, sql);
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK && PQntuples(r) == 1) {
      out = PQgetvalue(r, 0, 0);
    } else if (st != PGRES_COMMAND_OK) {
      out = std::string("!") + PQerrorMessage(conn);
    }
    PQclear(r);
  }
  PQfinish(conn);
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(PgCluster, ServesItsDatabaseOnItsSocketOnlyAndLeavesNothingBehind) {
  std::string dir;
  pid_t server = -1;
  {
    PgCluster pg;
    if (!pg.skip_reason().empty()) GTEST_SKIP() << pg.skip_reason();
    ASSERT_TRUE(pg.ok()) << pg.error();
    dir = pg.dir();
    server = pg.server_pid();
    EXPECT_EQ("1", query(pg.conninfo(), "SELECT 1"));
    EXPECT_EQ("factory", query(pg.conninfo(), "SELECT current_database()"));
    EXPECT_EQ("", query(pg.conninfo(), "SHOW listen_addresses"));
    EXPECT_EQ("on", query(pg.conninfo(), "SHOW fsync"));
    EXPECT_TRUE(exists(dir + "/.s.PGSQL.5432"));
  }
  EXPECT_FALSE(exists(dir)) << dir;
  EXPECT_EQ(-1, ::kill(server, 0));
  EXPECT_EQ(ESRCH, errno) << "the postmaster " << server << " outlived its cluster";
}

// Tests run side by side, each with its cluster on the same port number.
TEST(PgCluster, TwoAtOnceKeepTheirDataApart) {
  PgCluster a, b;
  if (!a.skip_reason().empty()) GTEST_SKIP() << a.skip_reason();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ("", query(a.conninfo(), "CREATE TABLE only_in_a (x int)"));
  EXPECT_EQ("", query(a.conninfo(), "INSERT INTO only_in_a VALUES (7)"));
  EXPECT_EQ("7", query(a.conninfo(), "SELECT x FROM only_in_a"));
  EXPECT_EQ('!', query(b.conninfo(), "SELECT x FROM only_in_a").front());
}

// A test killed outright: its server ends with it, and the next cluster
// clears its directory.
TEST(PgCluster, OneWhoseTestWasKilledLeavesNothingBehindEither) {
  char parent_template[] = "/tmp/stb-pg-test-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(parent_template));
  const std::string parent = parent_template;
  ASSERT_EQ(0, ::chmod(parent.c_str(), 0755));  // the server's user passes through it
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    PgCluster::Options options;
    options.parent = parent;
    PgCluster pg(options);
    std::string said = std::to_string(pg.server_pid()) + " " + pg.dir();
    if (!pg.skip_reason().empty()) said = "skip " + pg.skip_reason();
    if (!pg.error().empty()) said = "fail " + pg.error();
    (void)!::write(fds[1], said.data(), said.size());
    ::raise(SIGKILL);
  }
  ::close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_FALSE(said.empty());
  if (said.compare(0, 5, "skip ") == 0 || said.compare(0, 5, "fail ") == 0) {
    remove_tree(parent);
    if (said[0] == 'f') FAIL() << said.substr(5);
    GTEST_SKIP() << said.substr(5);
  }
  const pid_t server = static_cast<pid_t>(std::stol(said));
  const std::string dir = said.substr(said.find(' ') + 1);
  // The postmaster is no child of ours: its end is awaited through a pidfd.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(1, ::poll(&p, 1, 30000)) << "the postmaster " << server << " outlived its test";
    ::close(pidfd);
  } else {
    EXPECT_EQ(ESRCH, errno) << "the postmaster " << server << " outlived its test";
  }
  EXPECT_TRUE(exists(dir));
  {
    PgCluster::Options options;
    options.parent = parent;
    PgCluster next(options);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_FALSE(exists(dir)) << "the dead test's cluster is still there";
  }
  EXPECT_TRUE(remove_tree(parent));
}

}  // namespace
}  // namespace stb::testing
