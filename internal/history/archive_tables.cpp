/*
 * Holds the fixed table lists that drive a history reset, restore and purge. The history
 * repository pastes these names and column lists straight into its SQL, reading the first list
 * forwards to archive and backwards to restore. Both the order of the rows and the spelling of
 * each column are therefore part of how it works.
 */
#include "internal/history/archive_tables.h"

#include <array>

namespace cv::history {

namespace {

// Rows that point at others stand above them: sale_line_modifiers before sale_lines, sale_lines
// before sales, and sales before shifts. Out of order, a delete or a restore could break a foreign
// key. reset_batch_id is left out because it exists only in the twins and the reset adds it
// itself. The size is written out, so it has to change with the number of rows.
constexpr std::array<ArchiveTable, 18> kTables{{
    {"worker_allocations", "id, source_type, source_id, cashier_id, amount_minor, allocated_at, note, local_date"},
    {"yuzde_usulu_pool_collections", "id, amount_minor, collected_at, basis_note, recorded_by, local_date"},
    {"shrinkage_events",
     "id, reason_category, item_id, item_name, sku, quantity, unit_price_minor, extended_value_minor, actor_id, "
     "approver_id, note, order_type, register_id, created_at"},
    {"no_sale_events",
     "id, created_at, local_date, register_id, till_id, actor_id, approver_id, reason, received_at, shift_id"},
    {"cleared_baskets",
     "id, created_at, local_date, register_id, till_id, actor_id, line_count, total_minor, received_at, shift_id"},
    {"invoices",
     "id, series, invoice_no, display_no, kind, sale_id, original_invoice_id, customer_name, customer_address, "
     "customer_vat_no, seller_json, net_total, tax_total, gross_total, vat_breakdown_json, issued_at, issued_by"},
    {"payments",
     "id, sale_id, method_id, amount, currency, reference, change_given, paid_at, tip_amount, tip_recipient, masked_pan, "
     "auth_code, terminal_id, trace_id, voucher_id, local_date"},
    {"sale_links", "id, sale_id, original_sale_id, reason"},
    {"sale_discounts", "id, sale_id, line_id, type, value, amount, reason"},
    {"stock_movements", "id, item_id, variant_id, location_id, sale_line_id, type, quantity, cost_price, created_at"},
    {"sale_line_modifiers",
     "id, sale_line_id, group_id, option_id, group_name_snapshot, option_name_snapshot, price_delta_minor"},
    {"sale_lines",
     "id, sale_id, line_no, item_id, variant_id, name_snapshot, sku_snapshot, barcode_snapshot, quantity, unit_price, "
     "line_discount, tax_rate_bp, tax_amount, total_before_tax, total_after_tax, order_type, refund_of_line_id"},
    {"sale_charges", "sale_id, seq, key, label, amount_minor, tax_basis_bp, base"},
    {"sale_tax_bands", "sale_id, rate_bp, net, tax, gross"},
    {"age_verifications", "id, sale_id, item_id, item_name, outcome, cashier_id, created_at"},
    {"sales",
     "id, receipt_no, status, sale_type, tender_type, offline, sync_status, sync_attempts, sync_next_attempt_at, "
     "sync_last_error, register_id, cashier_id, customer_id, currency, subtotal, discount_total, tax_total, total, "
     "rounding, note, created_at, completed_at, voided_at, till_id, service_charge_amount, order_type, order_status, "
     "order_status_updated_at, kitchen_print_failed_at, receipt_print_failed_at, table_id, tracking_token, "
     "service_charge_tax_basis_bp, voucher_issue_total, local_date, voided_local_date, display_no, recorded_at, shift_id, "
     "void_shift_id"},
    {"held_sales", "id, label, total_minor, line_count, payload, created_at, table_id, updated_at, primary_synced"},
    {"shifts",
     "id, register_id, cashier_id, opened_at, closed_at, opening_cash, closing_cash, expected_cash, note, new_float, "
     "count_protocol"},
}};

// The other nine archived tables carry a sale_id or sale_line_id, so the check on sales speaks for
// them. The first table found with rows is the one named in the refusal.
constexpr std::array<std::string_view, 9> kGuards{
    "sales",          "held_sales",       "shifts",         "stock_movements", "worker_allocations",
    "yuzde_usulu_pool_collections", "shrinkage_events", "no_sale_events", "cleared_baskets"};

}  // namespace

// The span views constants that live as long as the program, so a caller may keep it.
std::span<const ArchiveTable> resetArchiveTables() { return kTables; }

std::span<const std::string_view> restoreGuardTables() { return kGuards; }

}  // namespace cv::history
