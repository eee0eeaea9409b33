// The learning view's data: the user's organisations, enrolments and suggested courses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/hub.hpp"

namespace hub {

struct Enrolment {
  std::string org_name;
  std::string title;
  std::string status;  // "planned", "in_progress" or "completed"
  std::string url;
  int progress_pct = 0;
  bool linked = false;
};

struct Suggestion {
  std::string org_name;
  std::string title;
  std::string chip;
  std::string url;
  std::optional<std::string> reason;
};

struct Learning {
  std::vector<std::string> orgs;
  std::vector<Enrolment> enrolments;
  std::vector<Suggestion> suggestions;
};

inline constexpr const char* kLearningKey = "learning";
inline constexpr const char* kLearningNotUnderstood = "Zarn LMS sent an answer this app does not understand.";

// Whether an answer has the learning shape: an object with "enrolments" and "suggestions" arrays.
bool is_learning_answer(const Json& answer);

// Reads an answer of that shape within the limits (50 names, 300 elements a list); course
// pages are addresses at `learning_origin`.
Learning parse_learning(const Json& answer, std::string_view learning_origin);

Json to_json(const Learning& learning);

}  // namespace hub
