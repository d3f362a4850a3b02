#pragma once
// Floating remainder used by the GLONASS time decoding.

namespace ephgate::utils {

// b times the fractional part of a / b. The fraction keeps the sign of a / b,
// so Cfmod(-7.5, 2) is -1.5. A non-finite quotient (b = 0, infinities) or a
// NaN argument gives NaN.
double Cfmod(double a, double b);

}  // namespace ephgate::utils
