/*
 * Checks the remote-control calls of the API client against an in-process fake service: device
 * lookup, screen fetching and streaming, input, clipboard, video and device passwords. The tests
 * follow one pattern: set how the fake answers a method and path, make the call, then check the
 * returned error or value and, where the wire format matters, the request the fake recorded.
 * Clear() drops the set answers and the recorded requests, so it has to come before a check that
 * reads Requests()[0]. Errors with a fixed identity are compared through base::Is, while those
 * that carry a status code are compared by their text.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <thread>

#include "client/internal/api/api.h"
#include "client/internal/api/testutil_test.h"

namespace api {
namespace {

using fakes::Behaviour;
using fakes::FakeService;
using fakes::StreamPart;

std::string errText(const base::Error& e) { return e.Message(); }

// The code is typed with blanks before, between and after its digits, and the device found is
// still dev-123456789, so the blanks have no effect on the lookup.
TEST(RemoteTest, LookupAndScreen) {
  FakeService svc;
  Client c = clientFor(svc);
  auto [l, err] = c.RemoteLookup("tok-1", " 123 456 789 ");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(l.DeviceID, "dev-123456789");
  EXPECT_TRUE(l.Online);
  // A message in the error body becomes the error's text. The empty object further down has none,
  // and the text falls back to the call's own wording with the status, "lookup failed (404)".
  svc.Set("GET", "/v1/remote/lookup/*", {.status = 404, .body = R"({"message":"no such code"})"});
  EXPECT_EQ(c.RemoteLookup("tok-1", "1").err.Message(), "no such code");
  svc.Clear();
  svc.Set("GET", "/v1/remote/lookup/*", {.status = 404, .body = "{}"});
  EXPECT_EQ(c.RemoteLookup("tok-1", "1").err.Message(), "lookup failed (404)");
  svc.Clear();
  // With the set answers cleared, the refusal comes from the fake's own handling of the token, not
  // from a status given here.
  EXPECT_TRUE(base::Is(c.RemoteLookup("bad", "1").err, ErrSessionExpired));

  // Empties the request log too. Without this the first recorded request checked below would be a
  // lookup and not the screen fetch.
  svc.Clear();
  auto [f, ferr] = c.RemoteScreen(base::Background(), "tok-1", "dev-1", "f-1");
  ASSERT_FALSE(ferr) << ferr.Message();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->FrameID, "f-2");
  EXPECT_EQ(f->FrameB64, "SlBFRw==");
  EXPECT_EQ(svc.Requests()[0].target, "/api/v1/remote/devices/dev-1/screen?after=f-1");
  EXPECT_EQ(svc.Requests()[0].Header("Accept").value_or(""), "application/json");

  // Each row gives one answer and its outcome. When both the expected error and the text are empty
  // the call must succeed; otherwise whichever of the two is filled in gets checked.
  struct {
    const char* what;
    Behaviour b;
    base::Error is;
    std::string text;
    std::string frame_device;  // success: the frame's device, or "" for no frame
  } cases[] = {
      {"204", {.status = 204}, {}, "", ""},
      {"401", {.status = 401}, ErrSessionExpired, "", ""},
      {"403", {.status = 403}, ErrRemoteUnavailable, "", ""},
      {"404", {.status = 404}, ErrRemoteUnavailable, "", ""},
      {"428", {.status = 428}, ErrPasswordRequired, "", ""},
      {"429", {.status = 429}, ErrRemoteSessionEnded, "", ""},
      {"500", {.status = 500}, {}, "screen fetch failed (500)", ""},
      {"at the limit", {.body_size = kScreenLimit}, {}, "", "dev-1"},
      {"wrong content type", {.content_type = "text/plain"}, {}, "", "dev-1"},  // not examined
      {"over the limit", {.body_size = kScreenLimit + 10}, base::ErrJsonSyntax, "", ""},
      {"not json", {.body = "nope"}, base::ErrJsonSyntax, "", ""},
      {"wrong member type", {.body = R"({"online":"yes"})"}, base::ErrJsonType, "", ""},
      // Redirects are followed, with the token, on the same host.
      {"redirect", {.redirect = "/api/v1/remote/devices/dev-2/screen"}, {}, "", "dev-2"},
      {"time-out", {.delay = kLongDelay}, ErrClientTimeout, "", ""},
  };
  for (const auto& cs : cases) {
    svc.Clear();
    // The path names dev-1 without a wildcard. In the redirect row the second request, for dev-2,
    // therefore misses this answer and gets the fake's usual frame, which is how the row can
    // expect dev-2.
    svc.Set("GET", "/v1/remote/devices/dev-1/screen", cs.b);
    // The time-out belongs to the client, so each row builds a new one with a time-out picked from
    // the row's behaviour.
    auto [fr, e] =
        clientFor(svc, timeoutFor(cs.b)).RemoteScreen(base::Background(), "tok-1", "dev-1", "");
    // Success does not imply a frame: the 204 row expects no error and an empty optional, and a
    // caller has to test both.
    if (!cs.is && cs.text.empty()) {
      EXPECT_FALSE(e) << cs.what << ": " << e.Message();
      EXPECT_EQ(fr.has_value(), !cs.frame_device.empty()) << cs.what;
      if (fr) {
        EXPECT_EQ(fr->DeviceID, cs.frame_device) << cs.what;
      }
      continue;
    }
    if (cs.is) {
      EXPECT_TRUE(base::Is(e, cs.is)) << cs.what << ": " << e.Message();
    }
    if (!cs.text.empty()) {
      EXPECT_EQ(errText(e), cs.text) << cs.what;
    }
  }
  // Trailing data after the frame's JSON value is not looked at.
  svc.Clear();
  svc.Set("GET", "/v1/remote/devices/*/screen", {.body = R"({"frame_id":"x"} trailing)"});
  EXPECT_EQ(c.RemoteScreen(base::Background(), "tok-1", "d", "").value->FrameID, "x");
}

// Runs each call against a service that holds back its answer and cancels the context while the
// request is under way. The call must then return ErrCanceled rather than a time-out or some error
// of its own.
TEST(RemoteTest, CancellationEndsContextBoundRequests) {
  FakeService svc;
  svc.SetAll({.delay = kLongDelay});
  // The 30 seconds keep the client's own time-out out of the way, as it would end the call with a
  // different error.
  Client c = clientFor(svc, std::chrono::seconds(30));
  using call = std::function<base::Error(const base::Context&)>;
  // Wraps calls with different parameters and results into one shape, context in and error out, so
  // that a single loop can drive them.
  std::vector<std::pair<const char*, call>> calls = {
      {"RemoteScreen",
       [&](const base::Context& ctx) { return c.RemoteScreen(ctx, "tok-1", "d", "").err; }},
      {"ReadScreenStream",
       [&](const base::Context& ctx) {
         return c.ReadScreenStream(ctx, "tok-1", "d", "", nullptr);
       }},
      {"EndScreenSession",
       [&](const base::Context& ctx) { return c.EndScreenSession(ctx, "tok-1", "d"); }},
      {"RemoteInput",
       [&](const base::Context& ctx) { return c.RemoteInput(ctx, "tok-1", "d", {}); }},
      {"RemoteFileReadChunk",
       [&](const base::Context& ctx) {
         return c.RemoteFileReadChunk(ctx, "tok-1", "d", "/x", 0).err;
       }},
      {"BeginFileUpload",
       [&](const base::Context& ctx) {
         return c.BeginFileUpload(ctx, "tok-1", "d", "/x", 1, false).err;
       }},
  };
  // Requests seen by the fake so far. The log is not cleared between calls, so the wait is for a
  // running total: after two finished calls, the third waits for hit 3.
  size_t hits = 0;
  for (auto& [name, run] : calls) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancelling only after the fake has seen the request makes sure that a request in flight is
    // interrupted, and not one that never started. It needs a second thread because run() blocks
    // this one.
    std::thread t([&, cancel = cancel] {
      svc.AwaitHits(hits + 1);
      cancel();
    });
    base::Error err = run(ctx);
    // The join must come before the increment, since the thread reads hits by reference. It also
    // has to happen before the thread object goes out of scope, as destroying a joinable
    // std::thread terminates the program.
    t.join();
    ++hits;
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << name << ": " << err.Message();
  }
}

TEST(RemoteTest, ScreenStream) {
  FakeService svc;
  // Three parts, of which two are frames. The first has raw bytes, hence the explicit length of 5
  // (two bytes and three letters). The last contains a line that resembles a part border and must
  // still arrive whole.
  svc.stream_parts = {
      {.content_type = "image/jpeg",
       .frame_id = "f-1",
       .data = std::string("\xff\xd8"
                           "one",
                           5)},
      {.content_type = "text/plain", .frame_id = "", .data = "skip me"},
      {.content_type = "image/jpeg", .frame_id = "", .data = "two\r\n--frame-ish"},
  };
  Client c = clientFor(svc);
  std::vector<std::pair<std::string, std::string>> got;
  base::Error err = c.ReadScreenStream(base::Background(), "tok-1", "dev 1", "f-0",
                                       [&](const std::string& id, base::Bytes b) {
                                         got.emplace_back(id, std::string(b.begin(), b.end()));
                                       });
  // A stream that the server finishes normally is reported as ErrEOF, not as an empty error, so
  // callers have to treat that value as the regular end.
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.Message();
  // The text/plain part between the two images is passed over without a callback and without
  // ending the stream.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "f-1");
  EXPECT_EQ(got[0].second, std::string("\xff\xd8"
                                       "one",
                                       5));
  // A part without a frame id is still delivered, with an empty id.
  EXPECT_EQ(got[1].first, "");
  EXPECT_EQ(got[1].second, "two\r\n--frame-ish");
  auto req = svc.Requests()[0];
  // The blank in "dev 1" is escaped to %20 within the path, and the last known frame id travels as
  // the "after" parameter.
  EXPECT_EQ(req.target, "/api/v1/remote/devices/dev%201/screen-stream?after=f-0");
  EXPECT_EQ(req.Header("Accept").value_or(""), "multipart/x-mixed-replace, application/json");

  // Bad part lengths end the stream.
  for (std::string len : {"0", "25165825", "abc", "-1", ""}) {
    // 25165825 is one more than 24 MiB (24 * 1024 * 1024 = 25165824). The other values are zero,
    // negative, not a number or empty.
    svc.stream_parts = {
        {.content_type = "image/jpeg", .frame_id = "", .data = "x", .content_length = len}};
    EXPECT_TRUE(base::Is(c.ReadScreenStream(base::Background(), "tok-1", "d", "", nullptr),
                         ErrInvalidFrameLength))
        << len;
  }
  // A stream that stops sending is ended by the client's overall time-out, after the frames
  // that arrived.
  svc.stream_parts = {{.content_type = "image/jpeg", .frame_id = "f-9", .data = "jpeg"}};
  // Keeps the connection open after the last part, so that only the client's time-out can end the
  // read.
  svc.stream_hold = true;
  got.clear();
  base::Error held = clientFor(svc, kShortTimeout)
                         .ReadScreenStream(base::Background(), "tok-1", "d", "",
                                           [&](const std::string& id, base::Bytes b) {
                                             got.emplace_back(id, std::string(b.begin(), b.end()));
                                           });
  EXPECT_TRUE(base::Is(held, ErrClientTimeout)) << held.Message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "f-9");
  // The next stream has to end for its missing data to be noticed; if it were still held, the call
  // would run into the time-out instead.
  svc.stream_hold = false;

  // A length beyond the part's data.
  svc.stream_parts = {
      {.content_type = "image/jpeg", .frame_id = "", .data = "x", .content_length = "5"}};
  // The part announces 5 bytes and has 1. Running out of data inside a frame gives
  // ErrUnexpectedEOF, which sets it apart from the ErrEOF of a stream that ended between parts.
  EXPECT_TRUE(base::Is(c.ReadScreenStream(base::Background(), "tok-1", "d", "", nullptr),
                       base::ErrUnexpectedEOF));

  // All rows expect an error. Unlike in the single-frame fetch, 404 here means that streaming is
  // not offered, and so does an answer of the wrong type or one without a boundary. That differs
  // from ErrRemoteUnavailable, which 403 gives.
  struct {
    const char* what;
    Behaviour b;
    base::Error is;
    std::string text;
  } cases[] = {
      {"401", {.status = 401}, ErrSessionExpired, ""},
      {"403", {.status = 403}, ErrRemoteUnavailable, ""},
      {"404", {.status = 404}, ErrNoScreenStreaming, ""},
      {"501", {.status = 501}, ErrNoScreenStreaming, ""},
      {"428", {.status = 428}, ErrPasswordRequired, ""},
      {"429", {.status = 429}, ErrRemoteSessionEnded, ""},
      {"502", {.status = 502}, {}, "screen stream returned HTTP 502"},
      {"json", {.content_type = "application/json", .body = "{}"}, ErrNoScreenStreaming, ""},
      {"no boundary", {.content_type = "multipart/x-mixed-replace"}, ErrNoScreenStreaming, ""},
      {"time-out", {.delay = kLongDelay}, ErrClientTimeout, ""},
  };
  svc.stream_parts.clear();
  for (const auto& cs : cases) {
    svc.Clear();
    svc.Set("GET", "/v1/remote/devices/*/screen-stream", cs.b);
    base::Error e = clientFor(svc, timeoutFor(cs.b))
                        .ReadScreenStream(base::Background(), "tok-1", "d", "", nullptr);
    if (cs.is) {
      EXPECT_TRUE(base::Is(e, cs.is)) << cs.what << ": " << e.Message();
    }
    if (!cs.text.empty()) {
      EXPECT_EQ(errText(e), cs.text) << cs.what;
    }
  }
}

// Covers the short POST and GET calls of a session. For several of them a successful status is not
// enough, because the answer's body decides the outcome as well.
TEST(RemoteTest, EndInputClipboardAndEvents) {
  FakeService svc;
  Client c = clientFor(svc);
  auto bg = base::Background();
  EXPECT_FALSE(c.EndScreenSession(bg, "tok-1", "d"));
  svc.Set("POST", "/v1/remote/devices/*/screen-end", {.body = R"({"done":true})"});
  // The status is fine here, but the body is not the confirmation the call looks for, so the
  // session may not be taken as ended.
  EXPECT_TRUE(base::Is(c.EndScreenSession(bg, "tok-1", "d"), ErrDisconnectUnconfirmed));
  svc.Clear();
  svc.Set("POST", "/v1/remote/devices/*/screen-end", {.status = 409});
  EXPECT_EQ(errText(c.EndScreenSession(bg, "tok-1", "d")),
            "remote disconnection unconfirmed (409)");
  svc.Clear();
  // One byte above the limit shows up as a JSON syntax error; there is no separate error for size.
  svc.Set("POST", "/v1/remote/devices/*/screen-end", {.body_size = kSmallAnswerLimit + 1});
  EXPECT_TRUE(base::Is(c.EndScreenSession(bg, "tok-1", "d"), base::ErrJsonSyntax));

  // The input event keeps its field order and leaves out empty members.
  svc.Clear();
  // Mixes zero, empty and filled members to show which are dropped. X is 0 and must still be sent,
  // because 0 is a valid position, while a DX of 0 means no movement and is left out.
  InputEvent ev{.Action = "move",
                .X = 0,
                .Y = 7,
                .DX = 0,
                .DY = -2,
                .Button = "",
                .Key = "",
                .Text = "<a>",
                .Modifiers = {"shift"}};
  EXPECT_FALSE(c.RemoteInput(bg, "tok-1", "d", ev));
  EXPECT_EQ(
      svc.Requests()[0].body,
      R"({"action":"move","x":0,"y":7,"dy":-2,"text":"\u003ca\u003e","modifiers":["shift"]})");
  // A refusal can come inside a successful answer, with its reason in "error", or as a bare status
  // as in the 400 case below. Both start with "remote input refused".
  svc.Set("POST", "/v1/remote/devices/*/input", {.body = R"({"ok":false,"error":"no control"})"});
  EXPECT_EQ(errText(c.RemoteInput(bg, "tok-1", "d", ev)), "remote input refused: no control");
  svc.Clear();
  svc.Set("POST", "/v1/remote/devices/*/input", {.status = 400});
  EXPECT_EQ(errText(c.RemoteInput(bg, "tok-1", "d", ev)), "remote input refused (400)");
  svc.Clear();
  svc.Set("POST", "/v1/remote/devices/*/input", {.body_size = kInputAnswerLimit + 1});
  EXPECT_TRUE(base::Is(c.RemoteInput(bg, "tok-1", "d", ev), base::ErrJsonSyntax));

  svc.Clear();
  EXPECT_FALSE(c.RemoteClipboardSet("tok-1", "d", "hi"));
  EXPECT_EQ(svc.Requests()[0].body, R"({"text":"hi"})");
  svc.Set("POST", "/v1/remote/devices/*/clipboard", {.status = 413, .body = "too big"});
  EXPECT_EQ(errText(c.RemoteClipboardSet("tok-1", "d", "hi")),
            "clipboard set failed (413): too big");
  // The 413 set above is still in force, but only for POST; answers are kept by method as well as
  // by path, so this GET gets the fake's usual text.
  EXPECT_EQ(c.RemoteClipboardGet("tok-1", "d").value, "copied text");
  svc.Set("GET", "/v1/remote/devices/*/clipboard", {.body = "not json"});
  auto [text, gerr] = c.RemoteClipboardGet("tok-1", "d");
  // A body that cannot be parsed gives empty text and no error, whereas a failing status, tested
  // next, is an error.
  EXPECT_FALSE(gerr);
  EXPECT_EQ(text, "");
  svc.Clear();
  svc.Set("GET", "/v1/remote/devices/*/clipboard", {.status = 401});
  EXPECT_EQ(errText(c.RemoteClipboardGet("tok-1", "d").err), "clipboard get failed (401)");

  svc.Clear();
  EXPECT_FALSE(c.RemoteSessionEvent("tok-1", "d", "start", "view"));
  EXPECT_EQ(svc.Requests()[0].body, R"({"event":"start","kind":"view"})");
  svc.Set("POST", "/v1/remote/devices/*/session", {.status = 500});
  EXPECT_EQ(errText(c.RemoteSessionEvent("tok-1", "d", "start", "view")),
            "session event failed (500)");

  svc.Clear();
  EXPECT_FALSE(c.RequestScreenRetry("tok-1", "d"));
  // An empty error in the list means that the call must succeed. That includes 404, which this
  // call does not treat as a failure.
  for (auto [status, want] :
       std::vector<std::pair<int, base::Error>>{{200, {}},
                                                {404, {}},
                                                {401, ErrSessionExpired},
                                                {429, ErrRemoteSessionEnded},
                                                {500, ErrRemoteUnavailable}}) {
    svc.Clear();
    svc.Set("POST", "/v1/remote/devices/*/screen-retry", {.status = status});
    base::Error e = c.RequestScreenRetry("tok-1", "d");
    EXPECT_TRUE(want ? base::Is(e, want) : !e) << status;
  }
}

// Follows the negotiation of datagram video up to the point where the viewer would connect. The
// opener installed here stands in for the viewer and records what it is given.
TEST(RemoteTest, DatagramVideo) {
  // Plain HTTP is refused before anything is sent.
  FakeService plain;
  EXPECT_TRUE(
      base::Is(clientFor(plain).OpenDatagramVideo(base::Background(), "tok-1", "d", "vp9").err,
               ErrVideoNeedsHTTPS));
  EXPECT_EQ(plain.Hits(), 0u);

  FakeService svc(FakeService::Mode::kHTTPS);
  Client c = clientFor(svc);
  std::string seen_endpoint;
  // The opener is set through a free function, not on the client, so it outlasts this test unless
  // it is reset. Its error is a marker: seeing "viewer reached" come back proves that the
  // negotiation passed its checks and that the opener's error is handed on.
  SetViewerOpener([&](const base::Context&, const std::string& endpoint, const std::string&,
                      const MediaTicket& t) -> base::Result<std::unique_ptr<ReadCloser>> {
    seen_endpoint = endpoint;
    EXPECT_EQ(t[0], 0xaa);
    return base::NewError("viewer reached");
  });
  auto [v, err] = c.OpenDatagramVideo(base::Background(), "tok-1", "dev-1", "vp9");
  EXPECT_EQ(err.Message(), "viewer reached");
  EXPECT_EQ(seen_endpoint, svc.Media().Endpoint());
  EXPECT_EQ(svc.Requests()[0].target,
            "/api/v1/remote/devices/dev-1/screen-video?codec=vp9&transport=quic");

  // A codec other than the requested one gives the same error as an endpoint with a foreign host
  // or without a port.
  struct {
    const char* what;
    Behaviour b;
    base::Error is;
    std::string text;
  } cases[] = {
      {"other codec",
       {.body = R"({"endpoint":"127.0.0.1:1","ticket":"","codec":"h264"})"},
       ErrInvalidVideoEndpoint,
       ""},
      {"third host",
       {.body = R"({"endpoint":"198.51.100.7:1","ticket":"","codec":"vp9"})"},
       ErrInvalidVideoEndpoint,
       ""},
      {"no port",
       {.body = R"({"endpoint":"127.0.0.1","ticket":"","codec":"vp9"})"},
       ErrInvalidVideoEndpoint,
       ""},
      {"short ticket",
       {.body = R"({"endpoint":"127.0.0.1:1","ticket":"abcd","codec":"vp9"})"},
       ErrInvalidMediaTicket,
       ""},
      {"401", {.status = 401}, ErrSessionExpired, ""},
      {"406", {.status = 406}, ErrNoScreenStreaming, ""},
      {"409", {.status = 409}, ErrVideoLeaseClosing, ""},
      {"428", {.status = 428}, ErrPasswordRequired, ""},
      {"500", {.status = 500}, {}, "UDP video negotiation returned HTTP 500"},
      {"over the limit", {.body_size = kVideoAnswerLimit + 1}, base::ErrJsonSyntax, ""},
  };
  for (const auto& cs : cases) {
    svc.Clear();
    svc.Set("GET", "/v1/remote/devices/*/screen-video", cs.b);
    // The opener from above is still in place, so a row that wrongly passed the checks would
    // return "viewer reached" and fail its comparison.
    base::Error e = c.OpenDatagramVideo(base::Background(), "tok-1", "dev-1", "vp9").err;
    if (cs.is) {
      EXPECT_TRUE(base::Is(e, cs.is)) << cs.what << ": " << e.Message();
    }
    if (!cs.text.empty()) {
      EXPECT_EQ(errText(e), cs.text) << cs.what;
    }
  }
  // The opener holds a reference to seen_endpoint, a local of this test, and must be removed
  // before that goes out of scope.
  SetViewerOpener(nullptr);
}

// Without an opener of the test's, the negotiated endpoint is opened by the datagram viewer.
TEST(RemoteTest, DatagramVideoThroughTheViewer) {
  SetViewerOpener(nullptr);
  FakeService svc(FakeService::Mode::kHTTPS);
  Client c = clientFor(svc);
  auto [v, err] = c.OpenDatagramVideo(base::Background(), "tok-1", "dev-1", "vp9");
  ASSERT_FALSE(err) << err.Message();
  // The viewer has to be connected before a frame is sent to it.
  ASSERT_TRUE(svc.Media().WaitViewer());
  base::Bytes init(64);
  // The 64 initial bytes come first in the stream and have to be read off before the frame.
  ASSERT_FALSE(base::ReadFull(*v, init));
  EXPECT_EQ(init, base::Bytes(64, 0x49));
  // 2500 bytes are more than a 1500-byte Ethernet packet can carry. The reader has to return them
  // as one unbroken run, equal to what was sent.
  base::Bytes frame = fakes::MediaEndpoint::FrameBytes(1, 2500);
  ASSERT_TRUE(svc.Media().Send(1, frame, true));
  base::Bytes got(frame.size());
  ASSERT_FALSE(base::ReadFull(*v, got));
  EXPECT_EQ(got, frame);
  EXPECT_FALSE(v->Close());
}

// Unlocking leaves the client it is called on as it was and returns a second one that carries the
// device's grant. The test therefore keeps both: c for password exchanges and unlocked for what
// the grant opens up.
TEST(RemoteTest, DevicePasswordUnlockAndHardwareVideo) {
  FakeService svc(FakeService::Mode::kHTTPS);
  Client c = clientFor(svc);
  auto bg = base::Background();
  const std::string pw = svc.device_password;

  // Without an unlocked client nothing is sent.
  EXPECT_TRUE(base::Is(c.OpenHardwareVideo(bg, "tok-1", "dev-1", "h264").err, ErrPasswordRequired));
  EXPECT_EQ(svc.Hits(), 0u);
  // Plain HTTP and bad password lengths fail before anything is sent.
  FakeService plain;
  EXPECT_TRUE(base::Is(clientFor(plain).UnlockDevice(bg, "tok-1", "d", "", base::AsBytes(pw)).err,
                       ErrPasswordNeedsHTTPS));
  // HTTPS alone is not sufficient: an address with a user name in it is refused with the same
  // error.
  EXPECT_TRUE(base::Is(
      clientFor("https://u@127.0.0.1:1/api").UnlockDevice(bg, "t", "d", "", base::AsBytes(pw)).err,
      ErrPasswordNeedsHTTPS));
  // 11 characters are too few and 129 too many. The 15 of "wrong password!" below pass this check
  // and are turned down by the service instead.
  for (size_t n : {11, 129}) {
    EXPECT_TRUE(
        base::Is(c.UnlockDevice(bg, "tok-1", "d", "", base::AsBytes(std::string(n, 'p'))).err,
                 ErrPasswordLength));
  }
  EXPECT_EQ(svc.Hits(), 0u);

  // Learn the key the device shows (its fingerprint), then unlock.
  EXPECT_TRUE(
      base::Is(c.UnlockDevice(bg, "tok-1", "dev-1", std::string(64, '0'), base::AsBytes(pw)).err,
               ErrFingerprintMismatch));
  const std::string fingerprint = svc.fingerprint;
  ASSERT_EQ(fingerprint.size(), 64u);
  auto [wrong, werr] = c.UnlockDevice(bg, "tok-1", "dev-1", fingerprint,
                                      base::AsBytes(std::string("wrong password!")));
  EXPECT_EQ(errText(werr), "device password verification returned HTTP 403");
  auto [unlocked, err] =
      c.UnlockDevice(bg, "tok-1", "dev-1", "  " + fingerprint + "\n", base::AsBytes(pw));
  // The fingerprint was given with blanks before it and a line break after it, as pasted text may
  // have, and was accepted all the same.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(svc.issued_grant.size(), 64u);
  auto reqs = svc.Requests();
  // An unlock takes two requests: one that asks for a challenge, with a null body, and one whose
  // body begins with the challenge being answered.
  EXPECT_EQ(reqs[reqs.size() - 2].body, "null");
  EXPECT_EQ(reqs.back().body.find("{\"challenge\":\""), 0u);

  // The grant goes only below this device's path on this host.
  svc.Clear();
  auto [video, verr] = unlocked.OpenHardwareVideo(bg, "tok-1", "dev-1", "h264");
  ASSERT_FALSE(verr) << verr.Message();
  auto [mp4, rerr] = ReadRest(*video);
  // An MP4 file opens with a four-byte box size followed by the type "ftyp", so the type is found
  // at offset 4.
  EXPECT_EQ(mp4.substr(4, 4), "ftyp");
  (void)video->Close();
  (void)unlocked.RemoteScreen(bg, "tok-1", "dev-2", "");
  (void)unlocked.authRequest("GET", "/v1/remote/devices/dev-1", "tok-1", nullptr);
  (void)unlocked.RemoteScreen(bg, "tok-1", "dev-1", "");
  reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Header("X-ORVU-Device-Grant").value_or(""), svc.issued_grant);
  EXPECT_EQ(reqs[0].Header("Accept").value_or(""), "video/mp4");
  // In order, the requests went to dev-1's video, dev-2's screen, dev-1's bare path and dev-1's
  // screen. The grant is absent for the other device and for the bare path, which is not below
  // itself, and its return in the last shows that the choice is made per request.
  EXPECT_FALSE(reqs[1].Header("X-ORVU-Device-Grant"));
  EXPECT_FALSE(reqs[2].Header("X-ORVU-Device-Grant"));
  EXPECT_TRUE(reqs[3].Header("X-ORVU-Device-Grant"));
  // The unlocked client is for its device only.
  EXPECT_TRUE(
      base::Is(unlocked.OpenHardwareVideo(bg, "tok-1", "dev-2", "h264").err, ErrPasswordRequired));

  // A 401 is reported by its status here and not as an expired session. The webm row shows that a
  // 200 with another content type is also an error, which is why its text names HTTP 200.
  struct {
    const char* what;
    Behaviour b;
    base::Error is;
    std::string text;
  } video_cases[] = {
      {"401", {.status = 401}, {}, "experimental hardware video returned HTTP 401"},
      {"other type",
       {.content_type = "video/webm"},
       {},
       "experimental hardware video returned HTTP 200"},
      {"404", {.status = 404}, ErrNoScreenStreaming, ""},
      {"409", {.status = 409}, ErrVideoLeaseClosing, ""},
      {"428", {.status = 428}, ErrPasswordRequired, ""},
  };
  for (const auto& cs : video_cases) {
    svc.Clear();
    svc.Set("GET", "/v1/remote/devices/*/screen-video", cs.b);
    base::Error e = unlocked.OpenHardwareVideo(bg, "tok-1", "dev-1", "h264").err;
    if (cs.is) {
      EXPECT_TRUE(base::Is(e, cs.is)) << cs.what << ": " << e.Message();
    }
    if (!cs.text.empty()) {
      EXPECT_EQ(errText(e), cs.text) << cs.what;
    }
  }

  // Answers of the challenge and unlock requests that do not hold up.
  const std::string key = svc.public_key_b64;
  const std::string ch = std::string(32, 'a');
  // unlock_body is filled in only for the row whose challenge is acceptable and which therefore
  // reaches the second request. The other rows must fail on the challenge answer.
  struct {
    const char* what;
    std::string challenge_body;
    std::optional<std::string> unlock_body;
    base::Error is;
  } unlock_cases[] = {
      {"short challenge",
       R"({"challenge":"abcd","public_key":")" + key + "\"}",
       {},
       ErrInvalidChallenge},
      {"no key", R"({"challenge":")" + ch + R"(","public_key":"AAAA"})", {}, ErrInvalidPublicKey},
      {"padded key",
       R"({"challenge":")" + ch + R"(","public_key":")" + key + "=\"}",
       {},
       ErrInvalidPublicKey},
      {"no grant", R"({"challenge":")" + ch + R"(","public_key":")" + key + "\"}",
       R"({"grant":"abc"})", ErrMissingGrant},
      {"challenge over 4 KiB",
       R"({"challenge":")" + ch + R"(","public_key":")" + key + R"(","pad":")" +
           std::string(kSmallAnswerLimit, 'x') + "\"}",
       {},
       base::ErrJsonSyntax},
  };
  for (const auto& cs : unlock_cases) {
    svc.Clear();
    svc.Set("POST", "/v1/remote/devices/*/screen-password/challenge", {.body = cs.challenge_body});
    if (cs.unlock_body) {
      svc.Set("POST", "/v1/remote/devices/*/screen-password/unlock",
              {.status = 200, .body = *cs.unlock_body});
    }
    // Fingerprint and password are the right ones, which leaves the prepared answer as the only
    // cause of an error.
    base::Error e = c.UnlockDevice(bg, "tok-1", "dev-1", fingerprint, base::AsBytes(pw)).err;
    EXPECT_TRUE(base::Is(e, cs.is)) << cs.what << ": " << e.Message();
  }
  // The unlocked client never follows a redirect.
  svc.Clear();
  svc.Set("POST", "/v1/remote/devices/*/screen-password/challenge", {.redirect = "/api/elsewhere"});
  EXPECT_EQ(errText(c.UnlockDevice(bg, "tok-1", "dev-1", fingerprint, base::AsBytes(pw)).err),
            "device password verification returned HTTP 302");
  // A single hit shows that neither the redirect's target nor the unlock path was requested after
  // the 302.
  EXPECT_EQ(svc.Hits(), 1u);
}

}  // namespace
}  // namespace api
