// The recomputation of a basket's totals and the plug-in askers it consults.

#include "internal/pos/service.h"

namespace cv::pos {

namespace {

// Attempts made outside the lock before a busy basket computes under it.
constexpr int kUnlockedAttempts = 4;

// Retakes the lock when the computation outside it ends, also when an asker
// ends it abnormally, so the operation's own release still finds it held.
class Relock {
 public:
  explicit Relock(std::unique_lock<std::mutex>& lk) : lk_(lk) { lk_.unlock(); }
  ~Relock() { lk_.lock(); }
  Relock(const Relock&) = delete;
  Relock& operator=(const Relock&) = delete;

 private:
  std::unique_lock<std::mutex>& lk_;
};

}  // namespace

TotalsInput Service::totalsInputLocked() {
  TotalsInput in{
      .Lines = std::move(spare_lines_),
      .Cfg = cfg_,
      .OrderType = order_type_,
      .DiscountType = discount_type_,
      .DiscountValue = discount_value_,
      .DiscountPercentBP = discount_percent_bp_,
      .CustomerID = customer_id_,
      .CustomerName = customer_name_,
      .TableID = table_id_,
      .TableLabel = table_label_,
      .TaxAsker = tax_asker_,
      .ChargeAsker = charge_asker_,
  };
  // Assigning element by element reuses the texts' storage, as long as the
  // vector has room: a basket growing by a line a scan would otherwise copy
  // every line into a fresh one each time.
  if (in.Lines.capacity() < lines_.size()) in.Lines.reserve(lines_.capacity());
  in.Lines = lines_;
  spare_lines_.clear();
  return in;
}

std::pair<uint64_t, uint64_t> Service::askerStampsLocked() const {
  return {tax_asker_ ? tax_asker_->AnswersStamp() : 1, charge_asker_ ? charge_asker_->AnswersStamp() : 1};
}

void Service::recomputeLocked(Lock& lk, bool refresh) {
  if (!refresh) {
    ++gen_;
    changedLocked();
  }
  // Read before asking: an answer that changes meanwhile moves the stamp past it.
  const auto stamps = askerStampsLocked();
  auto settle = [&] {
    settled_gen_ = gen_;
    settled_stamps_ = stamps;
  };
  if (tax_asker_ || charge_asker_) {
    for (int attempt = 0; attempt < kUnlockedAttempts; ++attempt) {
      const uint64_t noted = gen_;
      TotalsInput in = totalsInputLocked();
      Totals t;
      {
        Relock unlocked(lk);
        t = ComputeTotals(in);
      }
      if (gen_ == noted && lines_.size() == in.Lines.size()) {
        commitLocked(in, t);
        settle();
        return;
      }
      // Another computation running now must start over as well.
      gen_ = gen_ + 1;
      spare_lines_ = std::move(in.Lines);
    }
  }
  TotalsInput in = totalsInputLocked();
  const Totals t = ComputeTotals(in);
  commitLocked(in, t);
  settle();
}

void Service::commitLocked(TotalsInput& in, const Totals& t) {
  for (size_t i = 0; i < lines_.size() && i < in.Lines.size(); ++i) lines_[i].LineTotal = in.Lines[i].LineTotal;
  basket_.OrderType = DerivedOrderType(in.Lines, in.OrderType);
  basket_.Lines.swap(in.Lines);
  spare_lines_ = std::move(in.Lines);
  basket_.Subtotal = t.Subtotal;
  basket_.Discount = t.Discount;
  basket_.Tax = t.Tax;
  basket_.ServiceCharge = t.ServiceCharge;
  basket_.Charges = t.Charges;
  basket_.Total = t.Total;
  basket_.DiscountType = in.DiscountType;
  basket_.DiscountRaw = in.DiscountType == kDiscountPercent ? in.DiscountPercentBP : in.DiscountValue.Minor();
  basket_.CustomerID = std::move(in.CustomerID);
  basket_.CustomerName = std::move(in.CustomerName);
  basket_.TableID = std::move(in.TableID);
  basket_.TableLabel = std::move(in.TableLabel);
  basket_.OrderTypeChosen = order_type_chosen_;
}

void Service::SetTaxRateAsker(std::shared_ptr<TaxRateAsker> asker) {
  Lock lk(mu_);
  tax_asker_ = std::move(asker);
  recomputeLocked(lk);
}

void Service::SetChargePolicyAsker(std::shared_ptr<ChargePolicyAsker> asker) {
  Lock lk(mu_);
  charge_asker_ = std::move(asker);
  recomputeLocked(lk);
}

std::optional<pos::ChargePolicy> Service::ChargePolicy() const {
  std::shared_ptr<ChargePolicyAsker> asker;
  {
    std::lock_guard lk(mu_);
    asker = charge_asker_;
  }
  if (!asker) return std::nullopt;
  return asker->AskChargePolicy();
}

LineTaxRate Service::EffectiveLineTaxRateBP(const BasketLine& line) const {
  std::lock_guard lk(mu_);
  return EffectiveRate(tax_asker_.get(), line, cfg_.TaxRateBasisPoints);
}

}  // namespace cv::pos
