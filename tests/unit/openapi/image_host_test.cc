/*
 * Checks HostFile and HostBytes against a separate TLS fake playing the image-hosting service; the
 * OpenAPI fake only serves source files. In proxy mode a file takes four requests: a GET for the
 * service's domain, an init POST naming the file, a multipart PUT to a path carrying the upload
 * id, and a share POST. The returned address is built from the share POST's code. Direct mode
 * posts the form to /share/file/ in place of init and PUT. A refusal, a refused kind of file or an
 * unset address gives "" and stops the chain.
 */
#include "openapi/image_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "openapi_fixture.h"

namespace ruda::openapi {
namespace {

namespace fs = std::filesystem;

constexpr char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36 Edg/133.0.0.0";
// The body's delimiters are this boundary with two more dashes in front, and the final one also
// ends in "--".
constexpr char kFormType[] = "multipart/form-data; boundary=--WebKitFormBoundary7MA4YWxkTrZu0gW";

// 16 bytes or more of each kind, as the sniff sees them.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";
// The explicit length 16 keeps the NUL bytes, which the char* constructor would stop at. kPng is
// built the same way, while kSwf has none.
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "frames";
const std::string kSwf = "FWS" + std::string(13, '\x09');

// The image-hosting service is its own server (TLS, as its configuration names https); the
// OpenAPI fake of the fixture stays untouched.
class ImageHostTest : public testing::OpenApiFixture {
 protected:
  ImageHostTest() {
    settings_.Set("imagehost", host_.base_url(), support::kEndpointSection);
    settings_.Set("ca_file", host_.ca_file(), support::kEndpointSection);
  }
  static CallContext Caller() {
    CallContext context;
    context.plugin_name = "回声";
    return context;
  }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(host_.port()); }
  // The temporary stream is flushed and closed at the end of its statement, so the file is whole
  // when its path is returned. Binary mode keeps \r\n bytes as they are.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const fs::path file = dir_.path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file.string();
  }
  // The one part named "file" of the form: "name|mime|bytes".
  static std::string FilePart(const std::string& form) {
    // Captures lazily up to the next CRLF followed by "--". The first part with a filename wins,
    // and no match returns "".
    static const std::regex kPart(
        "filename=\"([^\"]*)\"\r\nContent-Type: ([^\r]*)\r\n\r\n([\\s\\S]*?)\r\n--");
    std::smatch match;
    if (!std::regex_search(form, match, kPart)) return {};
    return match[1].str() + "|" + match[2].str() + "|" + match[3].str();
  }

  fake::FakePlatform host_{{.tls = true}};
};

TEST_F(ImageHostTest, ProxyModeWalksInitUploadAndShare) {
  const std::string address = HostFile(services_, Caller(), WriteFile("pic.png", kPng));
  const std::vector<fake::RecordedRequest> requests = host_.Requests();
  ASSERT_EQ(requests.size(), 4u);

  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/bee/imgupload/");
  // No Authorization header reaches the hosting service.
  EXPECT_EQ(requests[0].Header("Authorization"), "");

  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/presign/upload/init");
  // The name is 13 digits plus the upper-case kind. file_size 22 is the 16-byte header plus the 6
  // bytes of "pixels".
  static const std::regex kInit(
      R"(\{"file_name":"([0-9]{13})\.PNG","file_size":22,"expire_value":1,"expire_style":"day"\})");
  std::smatch init;
  ASSERT_TRUE(std::regex_match(requests[1].body, init, kInit)) << requests[1].body;
  const std::string name = init[1].str() + ".PNG";
  for (const fake::RecordedRequest& request : {requests[1], requests[2], requests[3]}) {
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.Header("Origin"), Origin());
    EXPECT_EQ(request.Header("User-Agent"), kUserAgent);
  }
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");

  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_TRUE(requests[2].target.starts_with("/presign/upload/proxy/"));
  EXPECT_EQ(requests[2].Header("Content-Type"), kFormType);
  EXPECT_EQ(requests[2].body,
            "----WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                name + "\"\r\nContent-Type: image/png\r\n\r\n" + kPng +
                "\r\n----WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
                "Content-Disposition: form-data; name=\"expire_value\"\r\n\r\n1\r\n"
                "----WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
                "Content-Disposition: form-data; name=\"expire_style\"\r\n\r\nday\r\n"
                "----WebKitFormBoundary7MA4YWxkTrZu0gW--");

  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].target, "/share/select/");
  static const std::regex kSelect(R"re(\{"code":"([a-z0-9]{12})"\})re");
  std::smatch select;
  ASSERT_TRUE(std::regex_match(requests[3].body, select, kSelect)) << requests[3].body;
  // The address is the origin, "/s/" and the 12-character code sent to /share/select/.
  EXPECT_EQ(address, Origin() + "/s/" + select[1].str());
}

// Direct mode, the source an address, and what the sniff makes of each kind of file.
TEST_F(ImageHostTest, DirectModeAndTheSniffedKinds) {
  // The source is a URL on the OpenAPI fake, so its bytes are fetched before the sniff.
  host_.SetImageHostProxy(false);
  struct Case {
    const char* name;
    std::string bytes;
    std::string file_part;  // name ending|MIME type; "" when nothing may go up
  };
  // A WEBP and anything under 16 bytes both go up as .mp4 video. SWF and ANI are refused.
  const std::vector<Case> cases = {
      {"PNG", kPng, ".PNG|image/png"},
      {"JPEG", "\xFF\xD8\xFF\xE0" + std::string(12, 'j'), ".JPEG|image/jpeg"},
      {"WEBP taken for a video", kWebp, ".mp4|video/mp4"},
      {"shorter than 16 bytes", "tiny", ".mp4|video/mp4"},
      {"SWF refused", kSwf, ""},
      {"ANI refused", std::string("RIFF\x10\0\0\0ACON", 12) + "aaaa", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.ClearRequests();
    fake::Reply file;
    file.body = c.bytes;
    platform_.SetReply("GET", "/files/source", file);
    const std::string address =
        HostFile(services_, Caller(), platform_.base_url() + "files/source");
    const std::vector<fake::RecordedRequest> requests = host_.Requests();
    if (c.file_part.empty()) {
      EXPECT_EQ(address, "");
      EXPECT_TRUE(requests.empty());  // refused before the service is asked anything
      continue;
    }
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/share/file/");
    const std::string part = FilePart(requests[1].body);
    // The part reads "<name>.PNG|image/png|<bytes>". The bar after the type keeps a longer type
    // from matching.
    EXPECT_NE(part.find(c.file_part + "|"), std::string::npos) << part;
    EXPECT_TRUE(part.ends_with("|" + c.bytes));
    EXPECT_EQ(requests[2].target, "/share/select/");
    EXPECT_TRUE(address.starts_with(Origin() + "/s/")) << address;
  }
}

// Answers that give no address: nothing is returned and nothing goes further.
TEST_F(ImageHostTest, RefusalsGiveNoAddress) {
  const std::string picture = WriteFile("pic.png", kPng);
  struct Case {
    const char* name;
    std::string method, path, body;
    std::size_t requests;  // how many the service saw
  };
  // The port makes the "domain with a path" answer name this very host, so only its /x causes the
  // refusal.
  const std::string port = std::to_string(host_.port());
  // The count shows how far the chain got: 1 stops at the domain, 2 at init, 3 at the PUT. In the
  // last row the upload succeeds with "200" as text, so the share call goes out, but the text is
  // not used as an address.
  const std::vector<Case> cases = {
      {"no domain", "GET", "/api/bee/imgupload/", R"({"data":{"domain":""}})", 1},
      {"a domain with a path", "GET", "/api/bee/imgupload/",
       R"({"data":{"domain":"127.0.0.1:)" + port + R"(/x"}})", 1},
      {"no upload id", "POST", "/presign/upload/init", R"({"code":500})", 2},
      {"upload refused", "PUT", "", R"({"code":413,"detail":{"text":"too big"}})", 3},
      {"a share text that is not a path", "PUT", "",
       R"({"code":"200","detail":{"code":"c","text":"@evil.example/x"}})", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.ClearRequests();
    fake::Reply reply;
    reply.body = c.body;
    if (c.method == "PUT") {
      // The upload path carries the id of this run: answer it whatever it is.
      host_.SetReply("POST", "/presign/upload/init",
                     {200, R"({"code":200,"detail":{"upload_id":"U 1"}})", {}});
      // The id "U 1" from the init answer fixes the PUT target in advance, with the space encoded
      // as %20.
      host_.PushReply("PUT", "/presign/upload/proxy/U%201", std::move(reply));
    } else {
      host_.PushReply(c.method, c.path, std::move(reply));
    }
    EXPECT_EQ(HostFile(services_, Caller(), picture), "");
    EXPECT_EQ(host_.Requests().size(), c.requests);
  }
}

// Both entry points return "" without contacting the service. Only the last log line is checked: a
// red plug-in line naming the setting.
TEST_F(ImageHostTest, HostingSwitchedOffSendsNothing) {
  settings_.Set("imagehost", "", support::kEndpointSection);
  EXPECT_EQ(HostFile(services_, Caller(), WriteFile("pic.png", kPng)), "");
  EXPECT_EQ(HostBytes(services_, "回声", kPng), "");
  EXPECT_TRUE(host_.Requests().empty());
  const log::LogLine line = view_.Lines().back();
  EXPECT_EQ(line.event, "插件");
  EXPECT_EQ(line.content, "×未设置图床服务地址（[endpoints] imagehost），文件未上传×");
  EXPECT_EQ(line.colour, log::kRed);
  EXPECT_EQ(line.nickname, "回声");
}

}  // namespace
}  // namespace ruda::openapi
