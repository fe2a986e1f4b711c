// The image upload client and what a replacement submission carries besides its video: the
// multipart body part by part, the address checks, the role cues, and uploads against the cloud
// stand-in on loopback (which plays the upload service on its own origin).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "models/replacement_records.h"
#include "providers/http_client.h"
#include "providers/mxapi_upload.h"
#include "services/replacement/replacement_uploads.h"
#include "support/standin_process.h"

namespace drawlark {
namespace {

using models::Mark;
using models::ShotSelection;
using models::TrackedPosition;
using testing::StandinProcess;

// One part as a server sees it: everything before the first blank line, and the exact bytes after
// it.
struct ParsedPart {
  std::string head;  // the header lines, CRLF-separated
  std::string data;
};

// Splits a multipart body at its boundary, as a server reads it.
std::vector<ParsedPart> parse_multipart(const HttpFormBody& form) {
  const std::string prefix = "multipart/form-data; boundary=";
  EXPECT_TRUE(form.content_type.starts_with(prefix));
  // Inside the body the delimiter is "--" followed by the boundary parameter taken from the
  // content type.
  const std::string boundary = "--" + form.content_type.substr(prefix.size());
  std::vector<ParsedPart> parts;
  std::size_t at = 0;
  // The body must begin directly with the delimiter and CRLF, with no preamble.
  EXPECT_EQ(form.body.compare(0, boundary.size() + 2, boundary + "\r\n"), 0);
  at = boundary.size() + 2;
  while (true) {
    // The CRLF before each later delimiter belongs to the delimiter, so a part's own trailing
    // bytes are kept. For a boundary X and body "--X\r\nH\r\n\r\nD\r\n--X--\r\n", the single part
    // has head "H" and data "D".
    const std::size_t next = form.body.find("\r\n" + boundary, at);
    if (next == std::string::npos) break;
    const std::string piece = form.body.substr(at, next - at);
    // The first blank line ends the headers. The data may itself contain CRLF pairs, which stay in
    // data.
    const std::size_t blank = piece.find("\r\n\r\n");
    EXPECT_NE(blank, std::string::npos);
    parts.push_back({piece.substr(0, blank), piece.substr(blank + 4)});
    // Skips the CRLF and the delimiter. What follows is either "--\r\n", which must end the body,
    // or CRLF opening the next part.
    at = next + 2 + boundary.size();
    if (form.body.compare(at, 4, "--\r\n") == 0) {
      EXPECT_EQ(at + 4, form.body.size());
      break;
    }
    EXPECT_EQ(form.body.compare(at, 2, "\r\n"), 0);
    at += 2;
  }
  return parts;
}

TEST(MultipartForm, PartsComeInOrderWithTheirHeadersAndExactBytes) {
  // The length argument keeps the leading NUL. The bytes also hold CRLF, "--" and non-UTF-8
  // values, all of which must come back unchanged.
  std::string binary("\0\r\n--\xff\xd8", 7);
  // Parts keep their given order, and both image_url fields stay. Only parts with a file name get
  // filename and Content-Type headers.
  const HttpFormBody form = multipart_form({
      {"video", binary, "video.mp4", "video/mp4"},
      {"image_url", "http://127.0.0.1:9/tmp/uploads/a.jpeg", std::nullopt, std::nullopt},
      {"image_url", "http://127.0.0.1:9/tmp/uploads/b.jpeg", std::nullopt, std::nullopt},
      {"role_cues", "[]", std::nullopt, std::nullopt},
      {"odd\"name\r\n", "", std::nullopt, std::nullopt},
  });
  const auto parts = parse_multipart(form);
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].head,
            "Content-Disposition: form-data; name=\"video\"; filename=\"video.mp4\"\r\nContent-Type: video/mp4");
  EXPECT_EQ(parts[0].data, binary);
  EXPECT_EQ(parts[1].head, "Content-Disposition: form-data; name=\"image_url\"");
  EXPECT_EQ(parts[1].data, "http://127.0.0.1:9/tmp/uploads/a.jpeg");
  EXPECT_EQ(parts[2].data, "http://127.0.0.1:9/tmp/uploads/b.jpeg");
  EXPECT_EQ(parts[3].head, "Content-Disposition: form-data; name=\"role_cues\"");
  EXPECT_EQ(parts[3].data, "[]");
  // The quote and CRLF in the name are percent-encoded, so they cannot end the header line or the
  // quoted name.
  EXPECT_EQ(parts[4].head, "Content-Disposition: form-data; name=\"odd%22name%0D%0A\"");
  EXPECT_EQ(parts[4].data, "");
}

TEST(MultipartForm, BoundaryNeverOccursInAPart) {
  // A part made of the start of every boundary the form could pick still comes back whole.
  const std::string tricky = "------drawlark------drawlark\r\n--";
  // Twenty forms, so the check holds over repeated boundary picks and not for one lucky choice.
  for (int i = 0; i < 20; ++i) {
    const HttpFormBody form = multipart_form({{"image", tricky, "reference.jpeg", "image/jpeg"}});
    // The boundary is everything after '=' in the content type.
    const std::string boundary = form.content_type.substr(form.content_type.find('=') + 1);
    EXPECT_EQ(tricky.find(boundary), std::string::npos);
    const auto parts = parse_multipart(form);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].data, tricky);
  }
}

TEST(MxapiAddress, OnlyAddressesWrittenInTheirNormalFormAreTaken) {
  struct Case {
    const char* text;
    std::optional<std::string> origin;
  };
  // An origin comes back only for an address already in its normal form under /tmp/uploads/. An
  // explicit default port, an uppercase host, dot segments (plain or percent-encoded, in either
  // case), user info, backslashes, spaces, other schemes and relative paths all give nullopt.
  // "..a.jpg" is a file name, not a segment, so it passes.
  const Case cases[] = {
      {"https://img.example.com/tmp/uploads/a.jpg", "https://img.example.com"},
      {"http://127.0.0.1:8080/tmp/uploads/a.jpg", "http://127.0.0.1:8080"},
      {"https://img.example.com:443/tmp/uploads/a.jpg", std::nullopt},  // written as https://img.example.com/...
      {"https://IMG.example.com/tmp/uploads/a.jpg", std::nullopt},
      {"https://img.example.com/tmp/uploads/../a.jpg", std::nullopt},
      {"https://img.example.com/tmp/uploads/./a.jpg", std::nullopt},
      {"https://img.example.com/tmp/uploads/%2e%2e/a.jpg", std::nullopt},
      {"https://img.example.com/tmp/uploads/%2E./a.jpg", std::nullopt},
      {"https://img.example.com/tmp/uploads/.%2e", std::nullopt},
      {"https://user@img.example.com/tmp/uploads/a.jpg", std::nullopt},
      {"https://user:pw@img.example.com/tmp/uploads/a.jpg", std::nullopt},
      {"https://img.example.com\\tmp/uploads/a.jpg", std::nullopt},
      {"https://img.example.com/tmp/uploads\\a.jpg", std::nullopt},
      {" https://img.example.com/tmp/uploads/a.jpg", std::nullopt},
      {"https://img.example.com/tmp/uploads/a b.jpg", std::nullopt},
      {"ftp://img.example.com/tmp/uploads/a.jpg", std::nullopt},
      {"/tmp/uploads/a.jpg", std::nullopt},
      {"https://img.example.com/tmp/uploads/..a.jpg", "https://img.example.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_address_origin(c.text), c.origin) << c.text;
}

TEST(MxapiAddress, TheBaseIsHttpsOrLoopbackHttpAndClean) {
  struct Case {
    const char* env;
    std::optional<std::string> base;
  };
  // Unset or empty falls back to the default, and a trailing slash is trimmed. Plain http is taken
  // only for loopback hosts. User info, dot segments, a backslash, a query, an uppercase host and
  // non-addresses give nullopt.
  const Case cases[] = {
      {nullptr, std::string(default_mxapi_base())},
      {"", std::string(default_mxapi_base())},
      {"https://upload.example.com", "https://upload.example.com"},
      {"https://upload.example.com/", "https://upload.example.com"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"http://localhost:5000/", "http://localhost:5000"},
      {"http://upload.example.com", std::nullopt},
      {"https://user@upload.example.com", std::nullopt},
      {"https://upload.example.com/a/../", std::nullopt},
      {"https://upload.example.com/%2e%2e", std::nullopt},
      {"https://upload.example.com\\", std::nullopt},
      {"https://upload.example.com?x=1", std::nullopt},
      {"https://Upload.example.com", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_mxapi_base(c.env), c.base) << (c.env ? c.env : "(unset)");
}

// Plans role cues for the frame window w0..w1 and writes them as JSON text. Cue frames are counted
// from the start of the window.
std::string cues(const std::vector<ShotSelection>& shots, std::uint32_t w0, std::uint32_t w1,
                 const std::vector<TrackedPosition>& positions = {}) {
  return models::write_role_cues(plan_role_cues(shots, w0, w1, positions));
}

// Boxes are corner fractions of the frame. A cue's x and y are the box centre times 100, rounded:
// {0.1, 0.2, 0.3, 0.4} gives 20, 30.
Mark mark(std::uint32_t frame, std::uint64_t person, std::optional<std::uint64_t> track, std::array<double, 4> box) {
  return Mark{frame, person, track, std::nullopt, box};
}

// Each shot selection's first value is the frame where the shot ends. A cue covers the shot's
// overlap with the window: 0..120 here. A target's image is the mark's person value.
TEST(RoleCues, MarksInsideTheWindowGiveTheirBoxCentres) {
  const std::vector<ShotSelection> shots = {
      {120, {mark(10, 1, std::nullopt, {0.1, 0.2, 0.3, 0.4}), mark(50, 2, std::nullopt, {0.5, 0.5, 0.7, 0.9})}},
      {240, {}}};
  EXPECT_EQ(
      cues(shots, 0, 240),
      R"([{"start":0,"end":120,"targets":[{"image":1,"frame":10,"x":20,"y":30},{"image":2,"frame":50,"x":60,"y":70}]}])");
  // Targets come in track order, whatever the order of the marks; a centre of 12.5 rounds to 13.
  const std::vector<ShotSelection> reversed = {
      {100, {mark(5, 2, 3, {0.1, 0.1, 0.15, 0.15}), mark(6, 1, 1, {0.0, 0.0, 0.5, 0.5})}}};
  EXPECT_EQ(
      cues(reversed, 0, 100),
      R"([{"start":0,"end":100,"targets":[{"image":1,"frame":6,"x":25,"y":25},{"image":2,"frame":5,"x":13,"y":13}]}])");
  // A window over unmarked shots has no cues.
  EXPECT_EQ(cues(shots, 120, 240), "[]");
}

TEST(RoleCues, EachTrackKeepsTheMarkNearestToTheOverlap) {
  const std::vector<ShotSelection> shots = {
      {200, {mark(30, 1, 1, {0.0, 0.0, 0.2, 0.2}), mark(90, 1, 1, {0.4, 0.4, 0.6, 0.6})}}};
  struct Case {
    std::uint32_t w0, w1;
    const char* expected;
  };
  // One track with marks at 30 and 90. For window 60..200, the mark at 90 lies inside, giving
  // frame 90-60=30 and centre 50. For 0..100 both lie inside and the mark at 30 is kept. For
  // 100..200 neither does; 90 is nearest and clamps to frame 0.
  const Case cases[] = {
      {60, 200, R"([{"start":0,"end":140,"targets":[{"image":1,"frame":30,"x":50,"y":50}]}])"},
      {0, 100, R"([{"start":0,"end":100,"targets":[{"image":1,"frame":30,"x":10,"y":10}]}])"},
      {100, 200, R"([{"start":0,"end":100,"targets":[{"image":1,"frame":0,"x":50,"y":50}]}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(cues(shots, c.w0, c.w1), c.expected) << c.w0 << "-" << c.w1;
}

TEST(RoleCues, MarksOutsideACutShotTakeTheTrackedPositionNearestInside) {
  const std::vector<ShotSelection> shots = {{500, {mark(20, 1, 1, {0.1, 0.1, 0.3, 0.3})}}, {720, {}}};
  // Window 360..720 meets the first shot over 360..500, giving the cue 0..140. The mark at 20 is
  // outside it. Positions at 350 and 500 fall outside the overlap, and track 2's position is
  // another track. So track 1's position at 360 is taken: frame 0, x 41, y 42.
  const std::vector<TrackedPosition> positions = {{350, 1, 5, 5},   {360, 1, 41, 42}, {360, 2, 90, 90},
                                                  {361, 1, 43, 44}, {499, 1, 70, 70}, {500, 1, 99, 99}};
  EXPECT_EQ(cues(shots, 360, 720, positions),
            R"([{"start":0,"end":140,"targets":[{"image":1,"frame":0,"x":41,"y":42}]}])");
  // Without a position of the track inside the overlap: the clamped frame and the box centre.
  const std::vector<TrackedPosition> others = {{350, 1, 5, 5}, {400, 2, 60, 60}, {500, 1, 99, 99}};
  EXPECT_EQ(cues(shots, 360, 720, others),
            R"([{"start":0,"end":140,"targets":[{"image":1,"frame":0,"x":20,"y":20}]}])");
}

// One cloud process serves the whole suite and is reset before each test, so recorded requests and
// scripted answers do not carry over. control reads the process's replacement counters. script
// queues an answer kind for the next `times` uploads.
class MxapiUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud = new StandinProcess(); }
  static void TearDownTestSuite() {
    delete cloud;
    cloud = nullptr;
  }
  void SetUp() override { cloud->reset(); }

  static nlohmann::json control() { return cloud->control("GET", "/__control/replacement"); }
  static void script(const std::string& kind, int times) {
    cloud->control("POST", "/__control/replacement", {{"mxapi", kind}, {"times", times}});
  }
  static std::optional<std::string> base() { return cloud->origin(); }

  static StandinProcess* cloud;
};
// The static member needs this one definition outside the class.
StandinProcess* MxapiUpload::cloud = nullptr;

// Two images give two separate POSTs, neither carrying an authorization header. Each returned
// address lies under the process origin in /tmp/uploads/.
TEST_F(MxapiUpload, EachImageGoesAloneAndItsAddressComesBackAsReceived) {
  const auto urls = upload_person_images(base(), {"first-jpeg", "second-jpeg"});
  ASSERT_TRUE(urls) << urls.error().message;
  ASSERT_EQ(urls->size(), 2u);
  const auto requests = cloud->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/api/v2/upload/temp-image");
    EXPECT_FALSE(r["headers"].contains("authorization"));
    EXPECT_TRUE(r["headers"]["content-type"].get<std::string>().starts_with("multipart/form-data; boundary="));
    const std::string url = (*urls)[i];
    EXPECT_TRUE(url.starts_with(cloud->origin() + "/tmp/uploads/")) << url;
    // The address serves the bytes that were sent.
    auto got = cloud->client().Get(url.substr(cloud->origin().size()).c_str());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, i == 0 ? "first-jpeg" : "second-jpeg");
  }
}

TEST_F(MxapiUpload, EveryRefusedAnswerFailsTheWholeUpload) {
  struct Case {
    const char* what;
    nlohmann::json fault;  // a generic fault of the upload path, or null
    const char* kind;      // a scripted answer of the upload service, or null
  };
  // The first cases inject raw answers on the upload path. The rest script replies whose code,
  // data or address fails the checks. Every case gives the same message and code, so callers
  // cannot tell the causes apart.
  const Case cases[] = {
      {"status 500", {{"path", "/api/v2/upload/temp-image"}, {"status", 500}, {"times", 1}}, nullptr},
      {"status 404", {{"path", "/api/v2/upload/temp-image"}, {"status", 404}, {"times", 1}}, nullptr},
      {"a redirect with a page",
       {{"path", "/api/v2/upload/temp-image"},
        {"status", 302},
        {"body", "<html></html>"},
        {"content_type", "text/html"},
        {"times", 1}},
       nullptr},
      {"not JSON", {{"path", "/api/v2/upload/temp-image"}, {"status", 200}, {"body", "ok"}, {"times", 1}}, nullptr},
      {"dropped", {{"path", "/api/v2/upload/temp-image"}, {"drop", true}, {"times", 1}}, nullptr},
      {"code 201", nullptr, "code_201"},
      {"data null", nullptr, "data_null"},
      {"another host", nullptr, "other_host"},
      {"another scheme", nullptr, "other_scheme"},
      {"outside /tmp/uploads/", nullptr, "outside_uploads"},
      {"dot segments", nullptr, "dot_segments"},
      {"encoded dot segments", nullptr, "encoded_dot_segments"},
      {"a user name", nullptr, "userinfo"},
      {"a backslash", nullptr, "backslash"},
  };
  for (const Case& c : cases) {
    // Reset per case, so an injected answer left unused by one case cannot reach the next.
    cloud->reset();
    if (!c.fault.is_null()) cloud->add_fault(c.fault);
    if (c.kind) script(c.kind, 1);
    const auto urls = upload_person_images(base(), {"jpeg"});
    ASSERT_FALSE(urls) << c.what;
    EXPECT_EQ(urls.error().message, kMxapiUploadFailed) << c.what;
    EXPECT_EQ(urls.error().code, ErrorCode::VideoProviderError) << c.what;
  }
}

TEST_F(MxapiUpload, ARedirectIsNotFollowedAndItsBodyIsJudgedAsAnyOther) {
  const std::string url = cloud->origin() + "/tmp/uploads/kept.jpeg";
  // A 302 carrying a valid JSON answer is accepted as is. The single recorded request shows the
  // redirect was not followed. The body decides, not the status.
  cloud->add_fault({{"path", "/api/v2/upload/temp-image"},
                    {"status", 302},
                    {"body", nlohmann::json{{"code", 200}, {"data", {{"url", url}}}}.dump()},
                    {"times", 1}});
  const auto urls = upload_person_images(base(), {"jpeg"});
  ASSERT_TRUE(urls) << urls.error().message;
  EXPECT_EQ(*urls, std::vector<std::string>{url});
  EXPECT_EQ(cloud->requests().size(), 1u);
}

TEST_F(MxapiUpload, AFailureStopsTheImagesAfterIt) {
  // The first upload succeeds and the second gets code 201. The third image is never sent, so both
  // the process's request log and its upload count stop at 2.
  script("fine", 1);
  script("code_201", 1);
  const auto urls = upload_person_images(base(), {"one", "two", "three"});
  ASSERT_FALSE(urls);
  EXPECT_EQ(urls.error().message, kMxapiUploadFailed);
  EXPECT_EQ(cloud->requests().size(), 2u);
  EXPECT_EQ(control()["uploads"], 2);
}

TEST_F(MxapiUpload, NoBaseSendsNothing) {
  // Without a base, the upload fails before any request is made.
  const auto urls = upload_person_images(std::nullopt, {"jpeg"});
  ASSERT_FALSE(urls);
  EXPECT_EQ(urls.error().code, ErrorCode::VideoProviderError);
  EXPECT_TRUE(cloud->requests().empty());
}

// A loopback server of our own playing a hostile upload service.
class HostileServer {
 public:
  // Binds a free loopback port and serves on its own thread. The constructor waits until the
  // server runs, so the first request cannot race its start.
  explicit HostileServer(std::function<void(const httplib::Request&, httplib::Response&)> answer) {
    server_.Post("/api/v2/upload/temp-image",
                 [answer](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HostileServer() {
    // Stop must come before join: listen_after_bind returns only once the server is stopped.
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(MxapiHostileAnswers, EachFailsTheUploadPromptlyAndReadsLittle) {
  // Another loopback host a redirect points at: it must never be asked.
  std::atomic<int> elsewhere_asked{0};
  HostileServer elsewhere([&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere_asked;
    res.set_content(R"({"code":200,"data":{"url":"http://127.0.0.1:9/tmp/uploads/x.jpeg"}})", "application/json");
  });
  // Bytes the streaming answer managed to hand over. It is reset per case and checked after every
  // case.
  std::atomic<std::uint64_t> sent{0};
  struct Case {
    const char* what;
    std::function<void(const httplib::Request&, httplib::Response&)> answer;
  };
  const Case cases[] = {
      {"1 GiB of JSON-looking text",
       [&](const httplib::Request&, httplib::Response& res) {
         res.set_chunked_content_provider("application/json", [&](std::size_t offset, httplib::DataSink& sink) {
           // Ends after 1 << 30 bytes (1 GiB). Each 65,536-byte piece opens like a valid answer,
           // then pads the address with 'a' and never closes it.
           if (offset >= (std::size_t(1) << 30)) {
             sink.done();
             return true;
           }
           static const std::string piece = [] {
             std::string p = R"({"code":200,"data":{"url":")";
             p.resize(1 << 16, 'a');
             return p;
           }();
           // sink.write fails once the client has closed the connection. Returning false then
           // stops the provider.
           if (!sink.write(piece.data(), piece.size())) return false;
           sent += piece.size();
           return true;
         });
       }},
      {"a body just over the limit",
       [&](const httplib::Request&, httplib::Response& res) {
         std::string body = R"({"code":200,"data":{"url":")";
         // One byte over kMxapiAnswerLimit, with the JSON never closed.
         body.resize(kMxapiAnswerLimit + 1, 'a');
         res.set_content(body, "application/json");
       }},
      {"JSON nested without end",
       [&](const httplib::Request&, httplib::Response& res) {
         // 60,000 unclosed brackets.
         res.set_content(std::string(60'000, '['), "application/json");
       }},
      {"JSON cut short",
       [&](const httplib::Request&, httplib::Response& res) {
         res.set_content(R"({"code":200,"data":{"url)", "application/json");
       }},
      {"a redirect to another host",
       [&](const httplib::Request&, httplib::Response& res) {
         res.status = 307;
         res.set_header("Location", elsewhere.origin() + "/api/v2/upload/temp-image");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent = 0;
    // A fresh server per case, so one case's connection state cannot affect the next.
    HostileServer hostile(c.answer);
    const auto start = std::chrono::steady_clock::now();
    const auto urls = upload_person_images(hostile.origin(), {"jpeg"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(urls);
    EXPECT_EQ(urls.error().message, kMxapiUploadFailed);
    EXPECT_EQ(urls.error().code, ErrorCode::VideoProviderError);
    EXPECT_LT(seconds, 10.0);
    // The reading ended near the limit; what the server still had queued is not read.
    EXPECT_LT(sent.load(), std::uint64_t(64) << 20);
  }
  EXPECT_EQ(elsewhere_asked.load(), 0);
}

}  // namespace
}  // namespace drawlark
