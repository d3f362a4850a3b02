#pragma once
// "net.http.fileupload" and "http.cmd.upload": accept multipart form uploads
// at one URL path and store each file below a configured root text, answering
// the stored name, size and full path as JSON.
//
// Upload paths are public, so the file handling is safe on any request: names
// with a ".." element, a NUL byte, or absolute without a root are refused
// before anything is stored; the directories a name contributes are made and
// entered without following symbolic links; the file part streams into a
// file that has no name until it is complete, then is linked into place (a
// new or numbered name) or linked to a reserved name and renamed over the old
// file (overwrite), so no reader sees half a file, no other client can reach
// or replace an upload in flight, and two uploads never share one numbered
// name; a size cap answers 413 and keeps nothing. No upload replaces or
// creates a file the service itself reads (utils::IsServiceReadFile): 403
// and a log line.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "net/http/handler.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_paths.h"

namespace ephgate::plugins {

// Memory allowance for the non-file fields of one form (200 MiB).
inline constexpr int64_t UploadFormMaxSize = 0xC800000;
// Default of "max-upload-size": 1 GiB.
inline constexpr int64_t UploadDefaultMaxFileSize = int64_t(1) << 30;

// What one upload request works with (a snapshot of the plugin's settings).
struct UploadSettings {
  std::string plugId;
  bool allowCross = false;
  std::string home;
  int64_t maxSize = UploadFormMaxSize;
  int64_t maxUploadSize = UploadDefaultMaxFileSize;  // 0: no cap
  int defExistsFlag = 1;
};

// The refusal of a stored or copy name: "" when the name may be used below
// the root text, else the answer text. Refused: empty, a NUL byte, a ".."
// element or one of the reserved temporary names (utils::IsReservedTempName;
// separators "/" and "\"), absolute while the root text is empty.
std::string CheckUploadName(const std::string& name, const std::string& home);

class NetHttpUploadPlg : public plugin::PlgBase, public plugin::IReloadConf, public plugin::IObjectNotify {
 public:
  NetHttpUploadPlg();

  // "http-allow-cross-access" (whenever present), "pattern" and "root" (when
  // a non-empty text), "max-upload-size" (integer bytes, whenever present;
  // 0 = no cap, negative values are ignored). A URL path while the root text
  // is empty is refused (nothing registered; the error is logged and put on
  // the warning list): an operator who wants the working directory says
  // "./". Otherwise no error.
  Error ReloadConf(const value::SuperValue& conf) override;
  // Code 2: ReloadConf of a configuration, else "非法的JSON配置"; code 1:
  // unregisters the URL path.
  std::pair<Any, Error> OnObjectNotify(const Any& sender, int64_t code, const Any& arg) override;
  void SetPlugID(const std::string& id) override;

  // The handler of the URL path.
  void UploadFile(net::ResponseWriter& w, net::Request& r);

  UploadSettings Settings() const;
  std::string Pattern() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::string pattern;
  plugin::PlgHttpPaths paths_;
};

std::pair<ObjectRef, Error> CreateHttpFileUploadFunc(const AnyList& args);

}  // namespace ephgate::plugins
