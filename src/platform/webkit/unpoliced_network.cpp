/*
 * Turns WebRTC off in one WebKitSettings, and turns off each feature in UNPOLICED_FEATURES by
 * matching identifiers across WebKit's full feature list. Afterwards it reports the first listed
 * name that the list did not contain.
 */
#include "platform/webkit/unpoliced_network.hpp"

namespace vexa::platform {

std::expected<void, std::string> switch_off_unpoliced_network(WebKitSettings* settings) {
    webkit_settings_set_enable_webrtc(settings, FALSE);
    WebKitFeatureList* features = webkit_settings_get_all_features();
    // found[k] records whether UNPOLICED_FEATURES[k] turned up, so a name this WebKit lacks is
    // caught after the loop.
    std::array<bool, UNPOLICED_FEATURES.size()> found{};
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string_view identifier = webkit_feature_get_identifier(feature);
        for (std::size_t k = 0; k < UNPOLICED_FEATURES.size(); ++k) {
            if (identifier != UNPOLICED_FEATURES[k]) continue;
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
            found[k] = true;
        }
    }
    webkit_feature_list_unref(features);
    for (std::size_t k = 0; k < UNPOLICED_FEATURES.size(); ++k) {
        if (!found[k])
            return std::unexpected("this WebKit has no feature " + std::string(UNPOLICED_FEATURES[k]) + " to switch off");
    }
    return {};
}

}  // namespace vexa::platform
