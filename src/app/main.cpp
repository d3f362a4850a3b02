// ephgate: logs in to an NTRIP caster, keeps the newest ephemeris frame per
// message and satellite and serves them over HTTP.
#include "app/service.h"

int main() { return ephgate::app::ServiceMain(); }
