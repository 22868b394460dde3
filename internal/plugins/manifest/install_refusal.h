#pragma once
// What an install refusal of the registry rules is about, attached to the
// refusal (cv::As) so that the screens can tell the person in their words:
// the rule, what of the manifest it refused (an entry or amendment key, an
// event), and the installed plug-in it stands against.

#include <string>

namespace cv::plugins::manifest {

struct InstallRefusal {
  enum class Kind {
    kLayoutConflict,   // Subject: the navigation key; Other: the plug-in that restructures it
    kFiscalExclusive,  // Other: the plug-in that signs or provides the fiscal capability
    kLayoutPreset,     // Other: the active layout preset
    kButtonEvent,      // Subject: the button's key; Other: the event it would raise
    kSettings,         // Subject: the settings rules' first reason (a type, default, form or tab)
  };
  Kind kind;
  std::string Subject;
  std::string Other;
};

}  // namespace cv::plugins::manifest
