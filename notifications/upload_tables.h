#pragma once
// Fixed tables that the notification package holds for neighbouring
// services of the wider product (branding uploads, catalogue links). No
// operation of pontrel reads them; they are constant for the process.

#include <array>
#include <string_view>
#include <utility>

namespace pontrel::notifications {

// Media type -> file extension of accepted logo uploads.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAllowedLogoTypes = {
    {{"image/png", ".png"}, {"image/jpeg", ".jpg"}, {"image/svg+xml", ".svg"}}};

// Media type -> file extension of accepted favicon uploads.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3>
    kAllowedFaviconTypes = {
        {{"image/x-icon", ".ico"}, {"image/vnd.microsoft.icon", ".ico"}, {"image/png", ".png"}}};

// A colour written as "#" and six hexadecimal digits.
inline constexpr std::string_view kHexColorPattern = "^#[0-9A-Fa-f]{6}$";

// Catalogue kind -> its group link table and link column.
struct CatalogueJoin {
  std::string_view kind;
  std::string_view table;
  std::string_view column;
};
inline constexpr std::array<CatalogueJoin, 3> kCatalogueJoins = {{
    {"catalogues", "group_catalogues", "catalogue_id"},
    {"data-catalogues", "group_datacatalogues", "data_catalogue_id"},
    {"tool-catalogues", "group_toolcatalogues", "tool_catalogue_id"},
}};

}  // namespace pontrel::notifications
