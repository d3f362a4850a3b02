#include "plugin/plg_http_rec.h"

namespace ephgate::plugin {

PlgHttpRec::PlgHttpRec(net::ResponseWriter* w, net::Request* r) : net::HttpRec(w, r) {
  Resp = value::NewSVObject();
  EncodeJSONEscape = true;
}

PlgHttpRec::~PlgHttpRec() = default;

void PlgHttpRec::Close() {
  // The helper's owner finishes an open transaction when it lets go of it.
  DAO.reset();
  if (Req) Req.Clear();
  if (Resp) Resp.Clear();
}

PlgHttpRecPtr NewPlgHttpRec(net::ResponseWriter* w, net::Request* r) { return std::make_unique<PlgHttpRec>(w, r); }

}  // namespace ephgate::plugin
