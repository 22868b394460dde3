#pragma once
// The schema image built with this program.

namespace cv::db {

// Hands the database layer the image of this build's migrations; call before
// the first database opens. Without it a fresh database applies the files.
void InstallSchemaImage();

}  // namespace cv::db
