#include "utils/cfmod.h"

#include <cmath>
#include <limits>

namespace ephgate::utils {

double Cfmod(double a, double b) {
  const double q = a / b;
  // std::modf would give a zero fraction for an infinite quotient.
  if (!std::isfinite(q)) return std::numeric_limits<double>::quiet_NaN();
  return b * (q - std::trunc(q));
}

}  // namespace ephgate::utils
