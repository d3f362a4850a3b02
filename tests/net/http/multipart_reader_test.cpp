#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "net/http/multipart_reader.h"

using namespace ephgate;
using namespace ephgate::net;

namespace {

// Gives the body in pieces of at most step bytes, to cross every buffer edge.
class StepReader : public IReader {
 public:
  StepReader(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  std::pair<size_t, Error> Read(uint8_t* p, size_t n) override {
    if (off_ >= s_.size()) return {0, ErrEOF};
    size_t k = std::min({n, step_, s_.size() - off_});
    std::memcpy(p, s_.data() + off_, k);
    off_ += k;
    return {k, Error()};
  }

 private:
  std::string s_;
  size_t step_;
  size_t off_ = 0;
};

struct Got {
  std::vector<std::string> names, files, bodies;
  Error err;
};

Got ReadAll(const std::string& body, const std::string& boundary, size_t step, size_t readSize = 5) {
  StepReader src(body, step);
  MultipartReader mr(src, boundary, 256);
  Got g;
  for (;;) {
    auto [part, err] = mr.NextPart();
    if (err == ErrEOF) break;
    if (err) {
      g.err = err;
      break;
    }
    g.names.push_back(part.FormName);
    g.files.push_back(part.FileName);
    std::string content;
    std::vector<uint8_t> buf(readSize);
    for (;;) {
      auto [n, rerr] = mr.Read(buf.data(), buf.size());
      content.append(reinterpret_cast<char*>(buf.data()), n);
      if (rerr == ErrEOF) break;
      if (rerr) {
        g.err = rerr;
        return g;
      }
    }
    g.bodies.push_back(content);
  }
  return g;
}

TEST(MultipartReader, PartsAcrossEveryPieceSize) {
  const std::string tricky = "line\r\n--bnd-not-the-end\r\n--bn\r\n\r\n--bnd";  // boundary look-alikes
  const std::string body =
      "preamble to skip\r\n"
      "--bnd\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue a\r\n"
      "--bnd  \r\nContent-Disposition: form-data; name=\"up\"; filename=\"C:/x/../dir/f.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      tricky + "X\r\n--bnd\r\ncontent-disposition: form-data;\r\n name=\"empty\"\r\n\r\n\r\n--bnd--\r\nepilogue";
  for (size_t step : {1, 2, 3, 7, 64, 100000}) {
    for (size_t readSize : {1, 5, 4096}) {
      Got g = ReadAll(body, "bnd", step, readSize);
      ASSERT_FALSE(g.err) << step << ": " << g.err.Text();
      EXPECT_EQ(g.names, (std::vector<std::string>{"a", "up", "empty"})) << step;
      EXPECT_EQ(g.files, (std::vector<std::string>{"", "f.bin", ""})) << step;
      EXPECT_EQ(g.bodies, (std::vector<std::string>{"value a", tricky + "X", ""})) << step;
    }
  }
}

TEST(MultipartReader, SkippedPartsAndBadBodies) {
  struct Case {
    std::string what;
    std::string body;
    std::string err;  // "" for success
  };
  const std::string h = "Content-Disposition: form-data; name=\"f\"\r\n\r\n";
  const std::vector<Case> cases = {
      {"no boundary at all", "just text", "unexpected EOF"},
      {"ends inside a part", "--b\r\n" + h + "abc", "unexpected EOF"},
      {"ends inside the headers", "--b\r\nContent-Disposition: form", "unexpected EOF"},
      {"headers too large", "--b\r\nX-Big: " + std::string(400, 'x') + "\r\n\r\n\r\n--b--",
       "multipart: message too large"},
      {"header line without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--",
       "malformed MIME header line: not a header"},
      {"empty form", "--b--\r\n", ""},
      {"bare LF line ends", "--b\n" + std::string("Content-Disposition: form-data; name=\"f\"\n\n") + "v\r\n--b--", ""},
  };
  for (const auto& c : cases) {
    Got g = ReadAll(c.body, "b", 3);
    EXPECT_EQ(g.err.Text(), c.err) << c.what;
  }
  // Parts skipped without reading them.
  StepReader src("--b\r\n" + h + std::string(100000, 'z') + "\r\n--b\r\n" + h + "second\r\n--b--", 4000);
  MultipartReader mr(src, "b");
  ASSERT_FALSE(mr.NextPart().second);
  ASSERT_FALSE(mr.NextPart().second);
  uint8_t buf[16];
  auto [n, err] = mr.Read(buf, sizeof buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "second");
  EXPECT_EQ(mr.NextPart().second, ErrEOF);
}

TEST(MultipartReader, ContentTypeAndParameters) {
  EXPECT_EQ(FormDataBoundary("multipart/form-data; boundary=abc").first, "abc");
  EXPECT_EQ(FormDataBoundary("Multipart/Form-Data; charset=x; BOUNDARY=\"a b;c\"").first, "a b;c");
  EXPECT_EQ(FormDataBoundary("text/plain").second, ErrNotMultipart);
  EXPECT_EQ(FormDataBoundary("").second, ErrNotMultipart);
  EXPECT_EQ(FormDataBoundary("multipart/mixed; boundary=a").second, ErrNotMultipart);
  EXPECT_EQ(FormDataBoundary("multipart/form-data").second, ErrMissingBoundary);
  EXPECT_EQ(FormDataBoundary("multipart/form-data; boundary=\"\"").second, ErrMissingBoundary);
  HeaderParams p = ParseHeaderParams(R"(form-data; name="a\"b"; filename=plain.txt ; novalue; x="")");
  EXPECT_EQ(p.type, "form-data");
  EXPECT_EQ(p.Get("name"), "a\"b");
  EXPECT_EQ(p.Get("filename"), "plain.txt");
  EXPECT_TRUE(p.Has("x"));
  EXPECT_FALSE(p.Has("novalue"));
}

}  // namespace
