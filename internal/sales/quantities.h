#pragma once
// Quantities as the shop counts them: in thousandths of a unit, to the gram
// a scale weighs and to the place every screen and paper shows. The books
// keep quantities as doubles, whose sums and differences carry a binary
// fraction's noise (0.5 + 0.735 is 1.2349999999999999, not 1.235), so what
// is left of a sale after its returns is always summed and compared in
// thousandths: a sale refunded in full then reads as refunded in full on
// every screen that asks.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv::sales {

inline constexpr int64_t kQtyThousandthsPerUnit = 1000;

// qty in thousandths, halves away from zero; 0 for a value that is not a
// number, held at the ends of the range beyond it.
int64_t QtyThousandths(double qty);

// A count of thousandths as a quantity (0.735 for 735).
double QtyOfThousandths(int64_t thousandths);

// A quantity read from outside (a form, a JSON body, a scale, another
// service) in whole thousandths: none for one that is not a finite number or
// that names a part finer than a thousandth (0.0005, 1.0004), which the till
// neither counts nor weighs. A decimal of at most three places reads as a
// double a few units in its last place from its thousandths, which is how
// it is told from a finer one. Held at the ends of the range beyond it.
std::optional<int64_t> ExactQtyThousandths(double qty);
// The same as a quantity: qty itself to the thousandth (1.235 for
// 1.2349999999999999), none for a finer one.
std::optional<double> ExactQty(double qty);

// The SQL expression of a quantity column (or any real expression) in whole
// thousandths, rounded as QtyThousandths rounds, for sums that add up
// exactly.
std::string QtyThousandthsSQL(std::string_view column);

}  // namespace cv::sales
