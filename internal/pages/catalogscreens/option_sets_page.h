#pragma once
// The option-sets screen ("/catalog/option-sets"): reusable value lists
// (sizes, colours) that items take as the axes of their variants, with the
// writes of the list and the two item-editor actions that apply sets to an
// item and generate its missing variants. Option sets are edited on the main
// or single till only: a following till refuses every write here.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {

void registerOptionSets(auth::Router& router, const Deps& deps, const PluginServices& plugins);

}  // namespace cv::pages::catalogscreens
