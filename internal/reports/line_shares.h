#pragma once
// A sale's takings and tax shared out over its lines, and what each return
// of the sale gives back of each line, for the figures that list goods sold
// less goods returned. The lines of a sale add up to what it took, and the
// lines of a return to what it gave back, to the minor unit; a line given
// back in full, over however many returns, gives back exactly its share, so
// nothing is left of it. Pure; safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cv::reports {

// A line as stored: its total with tax and the tax in it.
struct LineWeight {
  int64_t gross = 0, tax = 0;
};
// A line's share of what its sale (or return) took: with tax, and the tax.
struct LineShare {
  int64_t gross = 0, tax = 0;
  bool operator==(const LineShare&) const = default;
};

// takings and tax split over the lines by largest remainder, in the lines'
// order: a basket discount or a charge lands on the lines in proportion to
// their totals; the tax by the lines' own tax, or by their shares when no
// line carries tax of its own (a charge taxed alone).
std::vector<LineShare> ShareOverLines(int64_t takings, int64_t tax, std::span<const LineWeight> lines);

// A line of the refunded sale: its quantity and its share of what the sale
// took (ShareOverLines).
struct SoldLine {
  double qty = 0;
  LineShare share;
};
// A return of the sale: what it gave back and how much of which line of the
// sale (an index into the sale's lines) it took back.
struct ReturnTaken {
  size_t line = 0;
  double qty = 0;
};
struct ReturnPart {
  int64_t takings = 0, tax = 0;
  std::vector<ReturnTaken> lines;
};
// What one return gives back of one line of the sale. A return can give
// back on a line it took nothing of (qty 0): the rounding its own pricing
// kept, which lands on what the sale still holds.
struct LineBack {
  size_t line = 0;
  double qty = 0;
  LineShare back;
  bool operator==(const LineBack&) const = default;
};

// What each return gives back of each line of the sale, the returns in the
// order they were made. Each line gives back its share in proportion to
// how much of it has come back so far, and all of its share once all of it
// has; what a return gave back beyond those (the rounding of its own
// pricing) falls on its lines that are not yet given back in full, else on
// the sale's lines that are not, else on its own lines. The parts of a
// return add up to what it gave back.
std::vector<std::vector<LineBack>> ShareReturns(std::span<const SoldLine> sale, std::span<const ReturnPart> returns);

}  // namespace cv::reports
