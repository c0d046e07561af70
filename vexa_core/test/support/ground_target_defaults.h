// ground_target_seeker's numeric parameters with the program's own defaults: what the node reads
// when none is set, and what the shipped configuration file must hold.
#pragma once

#include <map>
#include <string>

namespace vexa_test
{

inline const std::map<std::string, double>& groundTargetDefaults()
{
  static const std::map<std::string, double> defaults = {
    { "dp", 1.2 },
    { "min_dist", 100.0 },
    { "param1", 70.0 },
    { "param2", 16.0 },
    { "min_radius", 30 },
    { "max_radius", 350 },
    { "center_tolerance_px", 70 },
    { "required_stable_frames", 6 },
    { "median_blur_size", 5 },
    { "max_missed_frames", 5 },
    { "target_box_padding_px", 10 },
    { "circle_smoothing_alpha", 0.35 },
    { "black_v_max", 110 },
    { "morphology_kernel_size", 5 },
    { "close_iterations", 2 },
    { "open_iterations", 1 },
    { "min_contour_area", 800.0 },
    { "min_contour_circularity", 0.42 },
    { "min_ellipse_aspect_ratio", 0.52 },
    { "min_black_band_ratio", 0.18 },
    { "contour_score_weight", 180.0 },
    { "black_ratio_score_weight", 300.0 },
  };
  return defaults;
}

}  // namespace vexa_test
