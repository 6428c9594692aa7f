/*
 * Tests the saved route against real files in a temporary folder and a fake engine, so the tests
 * built on the fixture send nothing to a network. The fixture installs the engine, keeps the same
 * network list for direct loadPeer calls, and records each probe as one line of text. Tests change
 * the networks or the answer by calling install again, while the record on disk stays. A last test
 * without the fixture checks the default engine.
 */
#include "client/internal/peer/peer.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace peer {
namespace {

namespace stdfs = std::filesystem;

Network net(const char* a, int bits) {
  return *Network::parse(std::string(a) + "/" + std::to_string(bits));
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/peer-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    install({net("192.168.1.10", 24)});
  }
  void TearDown() override {
    // The fake holds a pointer to this fixture, so it must be uninstalled before the fixture is
    // destroyed.
    SetEngine(std::nullopt);
    stdfs::remove_all(dir_);
  }
  // A fake engine on the given networks whose probe answers `answer` and records its call.
  void install(std::vector<Network> networks, base::Error answer = {}) {
    Engine e;
    e.networks = [networks] { return networks; };
    e.probeAt = [this, answer](const base::Context& ctx, const Network& n, std::string_view id,
                               std::string_view address) {
      // Network, ID and address in brackets; the brackets make an empty address visible as "[]".
      probed_.push_back(n.String() + " " + std::string(id) + " [" + std::string(address) + "]");
      // This answer stands for a probe that runs out of time: the fake blocks until the context
      // ends. A test that uses it must pass a context that does end, or the call hangs.
      if (answer.Same(base::ErrDeadlineExceeded)) {
        ctx.Wait();
        return ctx.Err();
      }
      return answer;
    };
    SetEngine(e);
    // Kept equal to what the engine reports, so loadPeer and ProbeSavedDesktop see the same
    // networks.
    networks_ = networks;
  }
  std::string file() { return dir_ + "/desktop-peer.private.json"; }
  std::string read() {
    std::ifstream f(file(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }

  std::string dir_;
  std::vector<Network> networks_;
  std::vector<std::string> probed_;
};

TEST_F(PeerTest, SaveLoadForget) {
  ASSERT_FALSE(savePeer(dir_, "123456789012", "192.168.1.10", "192.168.1.20"));
  EXPECT_EQ(
      read(),
      "{\"ID\":\"123456789012\",\"Adapter\":\"192.168.1.10\",\"Address\":\"192.168.1.20\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto route = loadPeer(dir_, networks_);
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, (Route{"123456789012", "192.168.1.10", "192.168.1.20"}));

  // Saving twice keeps exactly one file and no temporary file.
  ASSERT_FALSE(savePeer(dir_, "123456789013", "192.168.1.10", "192.168.1.21"));
  std::vector<std::string> names;
  for (auto& e : stdfs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"desktop-peer.private.json"});
  EXPECT_EQ(loadPeer(dir_, networks_)->ID, "123456789013");

  EXPECT_FALSE(forgetPeer(dir_));
  EXPECT_FALSE(loadPeer(dir_, networks_));
  EXPECT_FALSE(forgetPeer(dir_)) << "forgetting when nothing is saved succeeds";
  // The temporary file is created inside the folder itself, so a folder that does not exist makes
  // the save fail.
  EXPECT_TRUE(savePeer(dir_ + "/missing", "123456789012", "a", "b"));
}

TEST_F(PeerTest, SizeLimit) {
  std::string body =
      "{\"ID\":\"123456789012\",\"Adapter\":\"192.168.1.10\",\"Address\":\"192.168.1.20\"}";
  // Spaces after the object are valid JSON, so the two writes differ in size alone and the limit
  // is what decides.
  write(body + std::string(512 - body.size(), ' '));
  EXPECT_TRUE(loadPeer(dir_, networks_)) << "exactly 512 bytes are read";
  write(body + std::string(513 - body.size(), ' '));
  EXPECT_FALSE(loadPeer(dir_, networks_)) << "513 bytes are no route";
}

TEST_F(PeerTest, InvalidRoutes) {
  // In order: a grouped ID, an ID with a leading zero, an ID as a number, a peer address equal to
  // this computer's own, one outside the /24, the broadcast address of the /24, no address, an
  // array instead of an object, cut-off JSON and an empty file.
  const char* bad[] = {
      R"({"ID":"123 456 789 012","Adapter":"192.168.1.10","Address":"192.168.1.20"})",
      R"({"ID":"023456789012","Adapter":"192.168.1.10","Address":"192.168.1.20"})",
      R"({"ID":123456789012,"Adapter":"192.168.1.10","Address":"192.168.1.20"})",
      R"({"ID":"123456789012","Adapter":"192.168.1.10","Address":"192.168.1.10"})",
      R"({"ID":"123456789012","Adapter":"192.168.1.10","Address":"192.168.2.20"})",
      R"({"ID":"123456789012","Adapter":"192.168.1.10","Address":"192.168.1.255"})",
      R"({"ID":"123456789012","Adapter":"192.168.1.10"})",
      R"([1,2,3])",
      "{",
      "",
  };
  for (const char* text : bad) {
    write(text);
    EXPECT_FALSE(loadPeer(dir_, networks_)) << text;
    // A background context without a deadline is enough here, as the route is refused before the
    // engine's probe is called.
    EXPECT_EQ(ProbeSavedDesktop(base::Background(), dir_, false), "no_valid_saved_route") << text;
  }
  // Keys match without regard to letter case.
  write(R"({"id":"123456789012","adapter":"192.168.1.10","address":"192.168.1.20","x":1})");
  EXPECT_TRUE(loadPeer(dir_, networks_));
}

TEST_F(PeerTest, NetworkChoice) {
  ASSERT_FALSE(savePeer(dir_, "123456789012", "10.0.0.5", "10.0.0.9"));
  // The adapter's address changed, but one network holds both saved addresses.
  install({net("192.168.1.10", 24), net("10.0.0.7", 8)});
  auto route = loadPeer(dir_, networks_);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->Adapter, "10.0.0.7");
  // Two candidates: ambiguous.
  install({net("10.0.0.7", 8), net("10.0.0.8", 16)});
  EXPECT_FALSE(loadPeer(dir_, networks_));
  // The network is gone.
  install({net("192.168.1.10", 24)});
  EXPECT_FALSE(loadPeer(dir_, networks_));
  EXPECT_EQ(ProbeSavedDesktop(base::Background(), dir_, false), "no_valid_saved_route");
  install({});
  EXPECT_EQ(ProbeSavedDesktop(base::Background(), dir_, false), "no_lan");
  // Each refusal above came before the engine's probe was reached.
  EXPECT_TRUE(probed_.empty());
}

TEST_F(PeerTest, ProbeWords) {
  ASSERT_FALSE(savePeer(dir_, "123456789012", "192.168.1.10", "192.168.1.20"));
  struct row {
    base::Error answer;
    const char* want;
  };
  const row rows[] = {
      {base::Error(), "found"},
      {base::Wrap(attended::ErrWaitingPermissions, "probe"), "permissions_pending"},
      {attended::ErrNoResponse, "no_reply"},
      {attended::ErrNoNetwork, "probe_failed"},
      {base::NewError("socket failed"), "probe_failed"},
      {base::ErrDeadlineExceeded, "no_reply"},  // the fake waits for the deadline
  };
  for (const row& r : rows) {
    install({net("192.168.1.10", 24)}, r.answer);
    // Only the deadline case runs out of time; its context is already past its deadline.
    bool expire = r.answer.Same(base::ErrDeadlineExceeded);
    // A deadline of now has passed by the time the fake waits, so this row finishes at once with
    // the deadline error.
    auto [ctx, cancel] = expire ? base::WithDeadline(base::Background(), base::SteadyClock::now())
                                : base::WithCancel(base::Background());
    EXPECT_EQ(ProbeSavedDesktop(ctx, dir_, false), r.want) << r.answer.Message();
    cancel();
  }
  // Drops the lines recorded by the rows above, so the comparison below sees two calls.
  probed_.clear();
  install({net("192.168.1.10", 24)});
  EXPECT_EQ(ProbeSavedDesktop(base::Background(), dir_, true), "found");
  EXPECT_EQ(ProbeSavedDesktop(base::Background(), dir_, false), "found");
  // With byIDOnly the address is left out, but the ID and the network still come from the saved
  // route.
  std::vector<std::string> want = {"192.168.1.10 123456789012 []",
                                   "192.168.1.10 123456789012 [192.168.1.20]"};
  EXPECT_EQ(probed_, want);
}

// The default engine is the local network's own: its networks and its probe.
TEST(PeerDefaults, EngineOfTheLocalNetwork) {
  SetEngine(std::nullopt);
  Engine e = CurrentEngine();
  EXPECT_EQ(e.networks(), attended::Networks());
  // An ID that is not canonical is refused by the probe itself before anything is sent.
  base::Error err = e.probeAt(base::Background(), net("192.168.1.10", 24), "123 456 789 012", "");
  EXPECT_TRUE(base::Is(err, attended::ErrInvalidDesktopID)) << err.Message();
  // An error that probeStatus does not recognize ends in the general word.
  EXPECT_EQ(probeStatus(err), "probe_failed");
}

}  // namespace
}  // namespace peer
