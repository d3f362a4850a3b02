#pragma once
// PlgHttpRec: the request record the control endpoints hand to the HTTP hooks
// of plugins (IHttpIndex, IHttpDo, IHttpReload, IHttpStatus). It is an HttpRec
// with every parameter reader and answer of it, plus the plugin path and
// action of a "/plug/" request and a data-access slot owned by the request.
#include <functional>
#include <memory>
#include <string>

#include "net/http/rec.h"

namespace ephgate::db {
class DAOHelper;
}

namespace ephgate::plugin {

class PlgHttpRec : public net::HttpRec {
 public:
  // The path after the plugin id of a "/plug/" request, leading "/"
  // included; empty when there is none.
  std::string PlugPath;
  // The action segment after the id, as written in the request.
  std::string UriAction;
  // A hook slot of this record's own (the embedded record's BeforeResponse
  // is a different one); nothing here sets or calls it.
  std::function<bool()> BeforeResponse;
  // Data access owned by the request; dropped by Close.
  std::shared_ptr<db::DAOHelper> DAO;

  PlgHttpRec() = default;
  // A record as NewPlgHttpRec makes it: an empty object as the answer value
  // and escaped JSON answers; no cross-origin headers.
  PlgHttpRec(net::ResponseWriter* w, net::Request* r);
  ~PlgHttpRec();

  // Ends the request's hold on its values: drops the data-access object and
  // frees the request and answer values. A second call does nothing.
  void Close();
};

using PlgHttpRecPtr = std::unique_ptr<PlgHttpRec>;

PlgHttpRecPtr NewPlgHttpRec(net::ResponseWriter* w, net::Request* r);

}  // namespace ephgate::plugin
