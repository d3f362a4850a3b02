#include "net/http/file_server.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "net/http/date.h"
#include "utils/escape.h"
#include "utils/file_path.h"
#include "utils/path_text.h"
#include "utils/time_text.h"

namespace ephgate::net {

namespace {

// A shown name inside a JSON string: backslashes and controls escaped too.
std::string jsonShown(std::string_view s) {
  std::string out;
  for (unsigned char c : HtmlEscape(s)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string entryLink(const std::string& name) {
  std::string link = PathEscape(name);
  size_t colon = name.find(':'), slash = name.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) link = "./" + link;
  return link;
}

std::string localTimeText(const Time& t) { return utils::DateTimeString(t.ToLocal()); }

void logf(const std::string& line) {
  std::string out = utils::NowString();
  for (char& c : out) {
    if (c == '-') c = '/';
  }
  std::cerr << out << " " << line << std::endl;
}

void localRedirect(ResponseWriter& w, Request& r, std::string newPath) {
  if (!r.URL.RawQuery.empty()) newPath += "?" + r.URL.RawQuery;
  w.Headers().Set("Location", newPath);
  w.WriteHeader(301);
}

void toHTTPError(ResponseWriter& w, const Error& err) {
  if (IsNotExist(err)) {
    HttpError(w, "404 page not found", 404);
  } else if (IsPermission(err)) {
    HttpError(w, "403 Forbidden", 403);
  } else if (err == ErrInvalidPath) {
    HttpError(w, "400 Bad Request", 400);
  } else {
    HttpError(w, "500 Internal Server Error", 500);
  }
}

// Files still being written carry reserved names: they are neither listed
// nor served, so nothing half-written ever leaves through a listing.
bool hasReservedElem(std::string_view path) {
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (utils::IsReservedTempName(path.substr(i, j - i))) return true;
    i = j + 1;
  }
  return false;
}

std::string lastElem(const std::string& p) {
  std::string s = p;
  while (!s.empty() && s.back() == '/') s.pop_back();
  size_t i = s.rfind('/');
  return i == std::string::npos ? s : s.substr(i + 1);
}

}  // namespace

std::shared_ptr<FileHandler> FileServer(FileSystemPtr root, int listtype, handfun hook) {
  auto h = std::make_shared<FileHandler>();
  h->Root = std::move(root);
  h->listtype = listtype;
  h->OnAcceptRequest = std::move(hook);
  h->ListFiles = true;
  return h;
}

namespace {

// Entries ordered for both listings: directories first, then by name.
bool listOrder(const FileInfo& a, const FileInfo& b) {
  if (a.IsDir != b.IsDir) return a.IsDir;
  return a.Name < b.Name;
}

void dirList(ResponseWriter& w, HttpFile& f, const std::string& name, int listtype) {
  auto [entries, err] = f.Readdir();
  if (err && entries.empty()) {
    logf("http: error reading directory: " + err.Text());
    HttpError(w, "Error reading directory", 500);
    return;
  }
  std::erase_if(entries, [](const FileInfo& e) { return utils::IsReservedTempName(e.Name); });
  std::stable_sort(entries.begin(), entries.end(), listOrder);
  bool parent = !name.empty() && name != "/";
  std::string body;
  if (listtype != 0) {
    w.Headers().Set("Content-Type", "application/json; charset=utf-8");
    body = "[";
    if (parent) body += "{\"url\":\"../\", \"type\":0, \"name\":\"..\"}";
    for (const auto& e : entries) {
      std::string n = e.IsDir ? e.Name + "/" : e.Name;
      if (body.size() > 1) body += ",";
      if (e.IsDir) {
        body += "{\"url\":\"" + entryLink(n) + "\",\"type\":0, \"name\":\"" + jsonShown(n) + "\"}";
      } else {
        body += "{\"url\":\"" + entryLink(n) + "\",\"type\":1, \"name\":\"" + jsonShown(n) + "\",";
        body += "\"szie\":" + std::to_string(e.Size) + ", \"modtime\":\"" + localTimeText(e.ModTime) + "\"";
        body += "}";
      }
    }
    body += "]";
  } else {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.Headers().Set("Cache-Control", "no-cache;no-store");
    body =
        "<head>"
        "<meta http-equiv=\"pragma\" content=\"no-cache\">\n"
        "<meta http-equiv=\"cache-control\" content=\"no-cache\">\n"
        "<meta http-equiv=\"expires\" content=\"0\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
        "minimum-scale=1.0, user-scalable=no\">\n"
        "<style>.fs-row {width: 100%}\n.fs-col-xs20 {display: inline-block; width: 20%}\n"
        ".fs-col-xs50 {display: inline-block; width: 50%}\n</style>\n"
        "</head>";
    body += "<body><pre>\n";
    auto nameCell = [](const std::string& link, const std::string& shown) {
      return "<div class=\"fs-col-xs50 fs-lable-file\"><a href=\"" + link + "\">" + shown + "</a></div>";
    };
    if (parent) body += "<div class=\"fs-row fs-dirrow\">" + nameCell("../", "..") + "</div>";
    for (const auto& e : entries) {
      std::string n = e.IsDir ? e.Name + "/" : e.Name;
      std::string cell = nameCell(entryLink(n), HtmlEscape(n));
      if (e.IsDir) {
        body += "<div class=\"fs-row fs-dirrow\">" + cell + "  </div>";
      } else {
        body += "<div class=\"fs-row fs-filerow\">" + cell + " <div class=\"fs-col-xs20 fs-lable-size\">" +
                utils::HumanFilesize(e.Size) + "</div> <div class=\"fs-col-xs20 fs-lable-modtime\">" +
                localTimeText(e.ModTime) + "</div></div>";
      }
    }
    body += "</pre></body>\n";
  }
  w.WriteString(body);
}

}  // namespace

void FileHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.URL.Path.empty() || r.URL.Path[0] != '/') r.URL.Path = "/" + r.URL.Path;
  if (OnAcceptRequest && !OnAcceptRequest(w, r)) return;
  const std::string urlPath = r.URL.Path;
  std::string name = utils::CleanPath(urlPath);

  if (urlPath.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  if (!Root || hasReservedElem(name)) {
    HttpError(w, "404 page not found", 404);
    return;
  }
  auto [f, err] = Root->Open(name);
  if (err) {
    toHTTPError(w, err);
    return;
  }
  auto [d, serr] = f->Stat();
  if (serr) {
    toHTTPError(w, serr);
    return;
  }
  if (d.IsDir) {
    if (urlPath.back() != '/') {
      localRedirect(w, r, lastElem(urlPath) + "/");
      return;
    }
  } else if (urlPath.back() == '/') {
    localRedirect(w, r, "../" + lastElem(urlPath));
    return;
  }
  if (d.IsDir) {
    std::string index = name;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += "/index.html";
    auto [ff, ferr] = Root->Open(index);
    if (!ferr) {
      auto [dd, dderr] = ff->Stat();
      if (!dderr) {
        f = std::move(ff);
        d = dd;
      }
    }
  }
  if (d.IsDir) {
    Time mt = d.ModTime;
    bool haveTime = !(mt == Time() || (mt.UnixSec() == 0 && mt.Nanosecond() == 0));
    if (haveTime && (r.Method == "GET" || r.Method == "HEAD")) {
      std::string ims = r.Header.Get("If-Modified-Since");
      auto [t, ok] = ParseHttpDateUnix(ims);
      if (!ims.empty() && ok && mt.UnixSec() <= t) {
        Header& h = w.Headers();
        h.Del("Content-Type");
        h.Del("Content-Length");
        if (!h.Get("Etag").empty()) h.Del("Last-Modified");
        w.WriteHeader(304);
        return;
      }
    }
    if (!ListFiles) {
      HttpError(w, "404 not found", 404);
      return;
    }
    dirList(w, *f, name, listtype);
    return;
  }
  int64_t size = d.Size;
  const std::shared_ptr<HttpFile> file = std::move(f);
  serveContent(w, r, d.Name, d.ModTime, [size]() { return std::pair<int64_t, Error>(size, Error()); }, file);
}

}  // namespace ephgate::net
