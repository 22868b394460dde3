/*
 * Holds a small shop's sample data as compile-time tables and hands out read-only views of them.
 * The tables refer to each other by text id: items name a category, brand and tax code, while
 * variants and quick buttons name an item. Nothing here checks those links, so renaming an id
 * means changing each row that quotes it. A loader that enforces references needs categories,
 * brands and tax codes in place before items, and items before variants and quick buttons. Rows
 * are filled by position, so two neighbouring fields of the same type can be swapped without a
 * compile error.
 */
#include "internal/demo/sample_set.h"

namespace cv::demo {

namespace {

// Parents stand above their children, so inserting in table order never meets an unknown
// parent_id; a new child must go below its parent's row. sort_order counts within one parent, not
// over the whole table: Food is 1 among the top-level rows and Bakery is 1 again under cat_food. A
// parent can also hold items directly, as cat_food does with rice and pasta, so it is not just a
// heading.
constexpr SampleCategory kCategories[] = {
    {"cat_food", "Food", "", 1},
    {"cat_drinks", "Drinks", "", 2},
    {"cat_household", "Household", "", 3},
    {"cat_produce", "Produce", "", 4},
    {"cat_bakery", "Bakery", "cat_food", 1},
    {"cat_dairy", "Dairy", "cat_food", 2},
    {"cat_frozen", "Frozen", "cat_food", 3},
    {"cat_snacks", "Snacks", "cat_food", 4},
    {"cat_cleaning", "Cleaning", "cat_household", 1},
    {"cat_personal_care", "Personal Care", "cat_household", 2},
};

// Items refer to these rows by id, and the name is only for display. Each brand is used by at
// least one item, so dropping a row here leaves items with a dangling brand_id. Goods without a
// maker's name, such as the eggs and the loose produce, use br_generic.
constexpr SampleBrand kBrands[] = {
    {"br_hollowmere", "Hollowmere Bakery"}, {"br_tarnfield", "Tarnfield Dairy"},
    {"br_frostgate", "Frostgate Kitchen"},  {"br_brackenby", "Brackenby Foods"},
    {"br_fizzwick", "Fizzwick Drinks"},     {"br_lundale", "Lundale Springs"},
    {"br_glimmerhouse", "Glimmerhouse"},    {"br_generic", "Generic"},
};

// Rates are in basis points, where 10000 is 100%: 2000 / 100 = 20% for dine-in and 500 / 100 = 5%
// for takeaway. The name repeats both figures as text, so a change of rate has to be made in both
// places. The grocery rows use tax_zero and tax_std instead, which this set does not supply.
constexpr SampleTaxCode kCafeTax{"tax_demo_cafe", "Café dine-in 20% / takeaway 5%", 2000, 500};

// Barcodes are EAN-13 with their check digits; the loose produce is weighed
// and sold per kilo.
constexpr SampleItem kItems[] = {
{"itm001", "SKU-0001", "White Sandwich Loaf 800g", "Soft thick-sliced white bread", "cat_bakery", "br_hollowmere", "each", 145, 82, "tax_zero", "5099990000010", 15, 5},
    {"itm002", "SKU-0002", "Wholemeal Loaf 800g", "Medium-sliced wholemeal bread", "cat_bakery", "br_hollowmere", "each", 155, 88, "tax_zero", "5099990000027", 22, 5},
    {"itm003", "SKU-0003", "Butter Croissants 4 Pack", "All-butter croissants, ready to warm", "cat_bakery", "br_hollowmere", "each", 210, 120, "tax_zero", "5099990000034", 29, 5},
    {"itm004", "SKU-0004", "Crumpets 6 Pack", "Classic crumpets for toasting", "cat_bakery", "br_hollowmere", "each", 95, 50, "tax_zero", "5099990000041", 36, 5},
    {"itm005", "SKU-0005", "Seeded Bread Rolls 6 Pack", "Soft rolls topped with mixed seeds", "cat_bakery", "br_hollowmere", "each", 175, 95, "tax_zero", "5099990000058", 43, 5},
    {"itm006", "SKU-0006", "Semi-Skimmed Milk 2 Pints", "Fresh semi-skimmed milk", "cat_dairy", "br_tarnfield", "each", 125, 80, "tax_zero", "5099990000065", 10, 5},
    {"itm007", "SKU-0007", "Whole Milk 1 Pint", "Fresh whole milk", "cat_dairy", "br_tarnfield", "each", 85, 52, "tax_zero", "5099990000072", 17, 5},
    {"itm008", "SKU-0008", "Mature Cheddar 400g", "Strong and creamy block cheddar", "cat_dairy", "br_tarnfield", "each", 375, 230, "tax_zero", "5099990000089", 24, 5},
    {"itm009", "SKU-0009", "Salted Butter 250g", "Block of salted butter", "cat_dairy", "br_tarnfield", "each", 225, 140, "tax_zero", "5099990000096", 31, 5},
    {"itm010", "SKU-0010", "Greek Style Yoghurt 500g", "Thick natural yoghurt", "cat_dairy", "br_tarnfield", "each", 165, 95, "tax_zero", "5099990000102", 38, 5},
    {"itm011", "SKU-0011", "Free Range Eggs 6 Pack", "Medium free range eggs", "cat_dairy", "br_generic", "each", 199, 120, "tax_zero", "5099990000119", 45, 5},
    {"itm012", "SKU-0012", "Garden Peas 1kg", "Frozen garden peas", "cat_frozen", "br_frostgate", "each", 150, 85, "tax_zero", "5099990000126", 12, 5},
    {"itm013", "SKU-0013", "Margherita Pizza", "Stone-baked tomato and mozzarella pizza", "cat_frozen", "br_frostgate", "each", 260, 150, "tax_zero", "5099990000133", 19, 5},
    {"itm014", "SKU-0014", "Fish Fingers 10 Pack", "Breaded cod fish fingers", "cat_frozen", "br_frostgate", "each", 240, 145, "tax_zero", "5099990000140", 26, 5},
    {"itm015", "SKU-0015", "Oven Chips 1.5kg", "Straight-cut oven chips", "cat_frozen", "br_frostgate", "each", 225, 130, "tax_zero", "5099990000157", 33, 5},
    {"itm016", "SKU-0016", "Vanilla Ice Cream 1L", "Soft scoop vanilla ice cream", "cat_frozen", "br_frostgate", "each", 300, 170, "tax_std", "5099990000164", 40, 5},
    {"itm017", "SKU-0017", "Ready Salted Crisps 6 Pack", "Six bags of ready salted crisps", "cat_snacks", "br_brackenby", "each", 175, 100, "tax_std", "5099990000171", 47, 5},
    {"itm018", "SKU-0018", "Milk Chocolate Bar 100g", "Smooth milk chocolate", "cat_snacks", "br_brackenby", "each", 120, 65, "tax_std", "5099990000188", 14, 5},
    {"itm019", "SKU-0019", "Chocolate Digestives 300g", "Digestive biscuits with milk chocolate", "cat_snacks", "br_brackenby", "each", 140, 80, "tax_std", "5099990000195", 21, 5},
    {"itm020", "SKU-0020", "Salted Peanuts 200g", "Roasted salted peanuts", "cat_snacks", "br_brackenby", "each", 140, 75, "tax_std", "5099990000201", 28, 5},
    {"itm021", "SKU-0021", "Basmati Rice 1kg", "Long grain basmati rice", "cat_food", "br_generic", "each", 250, 150, "tax_zero", "5099990000218", 35, 5},
    {"itm022", "SKU-0022", "Spaghetti 500g", "Dried durum wheat spaghetti", "cat_food", "br_generic", "each", 85, 45, "tax_zero", "5099990000225", 42, 5},
    {"itm023", "SKU-0023", "Chopped Tomatoes 400g", "Chopped tomatoes in juice", "cat_food", "br_brackenby", "each", 60, 32, "tax_zero", "5099990000232", 9, 5},
    {"itm024", "SKU-0024", "Baked Beans 415g", "Beans in tomato sauce", "cat_food", "br_brackenby", "each", 75, 40, "tax_zero", "5099990000249", 16, 5},
    {"itm025", "SKU-0025", "Porridge Oats 1kg", "Rolled oats", "cat_food", "br_brackenby", "each", 135, 70, "tax_zero", "5099990000256", 23, 5},
    {"itm026", "SKU-0026", "Strawberry Jam 340g", "Strawberry jam", "cat_food", "br_brackenby", "each", 155, 85, "tax_zero", "5099990000263", 30, 5},
    {"itm027", "SKU-0027", "Tea Bags 80 Pack", "Black tea bags", "cat_drinks", "br_fizzwick", "each", 260, 150, "tax_zero", "5099990000270", 37, 5},
    {"itm028", "SKU-0028", "Instant Coffee 100g", "Freeze-dried instant coffee", "cat_drinks", "br_fizzwick", "each", 350, 210, "tax_zero", "5099990000287", 44, 5},
    {"itm029", "SKU-0029", "Orange Juice 1L", "Pure squeezed orange juice", "cat_drinks", "br_fizzwick", "each", 165, 95, "tax_std", "5099990000294", 11, 5},
    {"itm030", "SKU-0030", "Still Spring Water 500ml", "Still spring water", "cat_drinks", "br_lundale", "each", 65, 25, "tax_std", "5099990000300", 18, 5},
    {"itm031", "SKU-0031", "Sparkling Water 1.5L", "Sparkling spring water", "cat_drinks", "br_lundale", "each", 90, 40, "tax_std", "5099990000317", 25, 5},
    {"itm032", "SKU-0032", "Cola 2L", "Cola soft drink", "cat_drinks", "br_fizzwick", "each", 199, 110, "tax_std", "5099990000324", 32, 5},
    {"itm033", "SKU-0033", "Cloudy Lemonade 2L", "Cloudy lemonade", "cat_drinks", "br_fizzwick", "each", 150, 80, "tax_std", "5099990000331", 39, 5},
    {"itm034", "SKU-0034", "Apple Juice 1L", "Pressed apple juice", "cat_drinks", "br_fizzwick", "each", 145, 85, "tax_std", "5099990000348", 46, 5},
    {"itm035", "SKU-0035", "Washing-Up Liquid 500ml", "Lemon washing-up liquid", "cat_cleaning", "br_glimmerhouse", "each", 125, 60, "tax_std", "5099990000355", 13, 5},
    {"itm036", "SKU-0036", "Multi-Surface Cleaner 750ml", "Spray cleaner for kitchen and bathroom", "cat_cleaning", "br_glimmerhouse", "each", 150, 75, "tax_std", "5099990000362", 20, 5},
    {"itm037", "SKU-0037", "Bin Bags 20 Pack", "Tie-handle kitchen bin bags", "cat_cleaning", "br_generic", "each", 199, 95, "tax_std", "5099990000379", 27, 5},
    {"itm038", "SKU-0038", "Laundry Liquid 1.3L", "Non-bio laundry liquid", "cat_cleaning", "br_glimmerhouse", "each", 550, 320, "tax_std", "5099990000386", 34, 5},
    {"itm039", "SKU-0039", "Toothpaste 75ml", "Fluoride toothpaste", "cat_personal_care", "br_glimmerhouse", "each", 150, 75, "tax_std", "5099990000393", 41, 5},
    {"itm040", "SKU-0040", "Shampoo 400ml", "Shampoo for everyday use", "cat_personal_care", "br_glimmerhouse", "each", 299, 160, "tax_std", "5099990000409", 8, 5},
    {"itm041", "SKU-0041", "Hand Soap 250ml", "Liquid hand soap", "cat_personal_care", "br_glimmerhouse", "each", 110, 55, "tax_std", "5099990000416", 15, 5},
    {"itm042", "SKU-0042", "Toilet Tissue 9 Rolls", "Soft two-ply toilet tissue", "cat_household", "br_glimmerhouse", "each", 450, 260, "tax_std", "5099990000423", 22, 5},
    {"itm043", "SKU-0043", "Kitchen Roll 2 Pack", "Absorbent kitchen towel", "cat_household", "br_glimmerhouse", "each", 275, 150, "tax_std", "5099990000430", 29, 5},
    {"itm044", "SKU-0044", "Loose Bananas", "Bananas, priced per kilo", "cat_produce", "br_generic", "kg", 110, 60, "tax_zero", "5099990000447", 12.5, 3},
    {"itm045", "SKU-0045", "Loose Carrots", "Carrots, priced per kilo", "cat_produce", "br_generic", "kg", 70, 35, "tax_zero", "5099990000454", 43, 3},
    {"itm046", "SKU-0046", "Loose Potatoes", "White potatoes, priced per kilo", "cat_produce", "br_generic", "kg", 90, 45, "tax_zero", "5099990000461", 10, 3},
    {"itm047", "SKU-0047", "Loose Apples", "Red apples, priced per kilo", "cat_produce", "br_generic", "kg", 220, 120, "tax_zero", "5099990000478", 17, 3},
    {"itm048", "SKU-0048", "Cucumber", "Whole cucumber", "cat_produce", "br_generic", "each", 65, 35, "tax_zero", "5099990000485", 24, 5},
    {"itm049", "SKU-0049", "Iceberg Lettuce", "Whole iceberg lettuce", "cat_produce", "br_generic", "each", 75, 40, "tax_zero", "5099990000492", 31, 5},
    {"itm050", "SKU-0050", "Cherry Tomatoes 250g", "Sweet cherry tomatoes", "cat_produce", "br_generic", "each", 135, 75, "tax_zero", "5099990000508", 38, 5},
    // The café corner: made to order, so no stock, barcode or picture.
    {"itm051", "SKU-0051", "Flat White", "Double-shot espresso with steamed milk", "cat_drinks", "", "each", 300, 60,
     "tax_demo_cafe", "", 0, 0},
    {"itm052", "SKU-0052", "Ham & Cheese Toastie", "Toasted sandwich, made to order", "cat_food", "", "each", 450, 150,
     "tax_demo_cafe", "", 0, 0},
};

// Other sizes of an item in kItems, found through item_id. Price and cost are complete figures,
// not differences from the item: the 1 pint of var001 costs 75 while itm006 itself costs 125.
// Stock is counted apart from the item's own. Each SKU is the item's SKU plus a suffix, and the
// barcodes use a different number block from the items, so the two cannot clash. Check digit of
// var001: odd places sum to 24, even places to 19, 24 + 3 x 19 = 81, and 9 more reaches 90.
constexpr SampleVariant kVariants[] = {
    {"var001", "itm006", "SKU-0006-1P", "1 Pint", 75, 45, "5099991000019", 9, 4},
    {"var002", "itm006", "SKU-0006-4P", "4 Pints", 185, 115, "5099991000026", 12, 4},
    {"var003", "itm011", "SKU-0011-12", "12 Pack", 350, 215, "5099991000033", 15, 4},
    {"var004", "itm017", "SKU-0017-1", "Single Bag", 65, 35, "5099991000040", 18, 4},
    {"var005", "itm017", "SKU-0017-12", "12 Pack", 300, 175, "5099991000057", 21, 4},
    {"var006", "itm021", "SKU-0021-2KG", "2kg Bag", 450, 270, "5099991000064", 24, 4},
    {"var007", "itm021", "SKU-0021-5KG", "5kg Bag", 999, 610, "5099991000071", 27, 4},
    {"var008", "itm030", "SKU-0030-1500", "1.5L Bottle", 95, 40, "5099991000088", 30, 4},
    {"var009", "itm032", "SKU-0032-330", "330ml Can", 75, 35, "5099991000095", 33, 4},
    {"var010", "itm032", "SKU-0032-6PK", "6 x 330ml Cans", 399, 210, "5099991000101", 36, 4},
    {"var011", "itm038", "SKU-0038-2600", "2.6L Bottle", 950, 560, "5099991000118", 39, 4},
    {"var012", "itm042", "SKU-0042-18", "18 Rolls", 799, 470, "5099991000125", 42, 4},
};

// In-store codes (prefix 2) of the first ten items.
constexpr SampleQuickButton kQuickButtons[] = {
    {"2000000000015", "itm001", "White Loaf"},
    {"2000000000022", "itm002", "Wholemeal"},
    {"2000000000039", "itm003", "Croissants"},
    {"2000000000046", "itm004", "Crumpets"},
    {"2000000000053", "itm005", "Bread Rolls"},
    {"2000000000060", "itm006", "Milk 2pt"},
    {"2000000000077", "itm007", "Milk 1pt"},
    {"2000000000084", "itm008", "Cheddar"},
    {"2000000000091", "itm009", "Butter"},
    {"2000000000107", "itm010", "Yoghurt"},
};

// Telephone numbers from the range set aside for drama, e-mail addresses on
// the example domain.
constexpr SampleCustomer kCustomers[] = {
    {"cust-001", "Amira Haddad", "07700 900123", "+447700900123", "amira.haddad@example.com",
     "12 Orchard Lane, Bristol", "BS1 4AA", "LOY-000001"},
    {"cust-002", "Tom Whitaker", "07700 900456", "+447700900456", "tom.whitaker@example.com",
     "3 Mill Street, Leeds", "LS1 2BB", "LOY-000002"},
    {"cust-003", "Elif Demir", "07700 900789", "+447700900789", "elif.demir@example.com",
     "48 Station Road, Leicester", "LE1 3CC", "LOY-000003"},
};

// The type decides the scale of value. For "amount" it is pence, so 50 is 50p and 500 is £5; for
// "percent" it is basis points, so 1000 is 10%, or 200 pence off a 2000 pence basket. Reading
// value without its type would turn the 10% into £10. The code serves as the row's key, as there
// is no separate id, and the description must be kept in step with the value by hand.
constexpr SamplePromo kPromos[] = {
    {"SAMPLE50P", "amount", 50, "50p off"},
    {"SAMPLE5OFF", "amount", 500, "£5 off"},
    {"SAMPLE10", "percent", 1000, "10% off basket"},
};

}  // namespace

// The span points straight at the table, which lasts as long as the program, so callers may keep
// it and the string views inside it without copying. Its length comes from the array, so an added
// row needs no other change.
std::span<const SampleCategory> SampleCategories() { return kCategories; }
// Must be loaded before the items wherever brand_id is enforced.
std::span<const SampleBrand> SampleBrands() { return kBrands; }
// A reference to one row, not a span, because the set has a single tax code of its own. It too
// stays valid for the whole run.
const SampleTaxCode& SampleCafeTaxCode() { return kCafeTax; }
// Stock is a double because goods sold by the "kg" can have part units, such as the 12.5 kg of
// itm044, whereas "each" rows hold whole numbers. Each grocery row starts above its reorder level;
// the closest is itm040 with 8 against 5. Both café rows have an empty barcode, so barcode cannot
// serve as a unique key here, while id and sku can. New café rows belong at the end, since the
// groceries are promised first.
std::span<const SampleItem> SampleItems() { return kItems; }
// A variant has no unit, category or tax code, so those have to be taken from the item that
// item_id names.
std::span<const SampleVariant> SampleVariants() { return kVariants; }
// Each code is 13 digits with an EAN-13 check digit, so a new button needs its own worked out. For
// 2000000000015 the sum is 2 + 3 x 1 = 5, and 5 more reaches 10, so the last digit is 5. These
// codes differ from the items' barcodes and lead to the item itself, not to one of its variants.
std::span<const SampleQuickButton> SampleQuickButtons() { return kQuickButtons; }
// Each phone number is stored twice, as written locally and in E.164 form: the leading 0 becomes
// +44 and the space goes, so 07700 900123 is +447700900123. Change both together. The postcode has
// its own field and is not repeated in the address.
std::span<const SampleCustomer> SampleCustomers() { return kCustomers; }
// Amounts and percentages come mixed in one span, so callers must look at type on each row.
std::span<const SamplePromo> SamplePromos() { return kPromos; }

}  // namespace cv::demo
