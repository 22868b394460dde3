/*
 * Hands the database layer the schema image and its cell list, linked in as raw bytes, each length
 * being the end symbol minus the start.
 */
#include "internal/dbimage/image.h"

#include "internal/db/schema_image.h"

extern "C" {
extern const char cv_schema_image[];
extern const char cv_schema_image_end[];
extern const char cv_schema_cells[];
extern const char cv_schema_cells_end[];
}

namespace cv::db {

void InstallSchemaImage() {
  UseSchemaImage({cv_schema_image, static_cast<size_t>(cv_schema_image_end - cv_schema_image)},
                 {cv_schema_cells, static_cast<size_t>(cv_schema_cells_end - cv_schema_cells)});
}

}  // namespace cv::db
