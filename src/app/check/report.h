#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace agent::app::check {

enum class Verdict { kOk, kWarn, kFail };

// One line of the check's output: what was checked, and the finding with what to do about it.
struct Finding {
  Verdict verdict = Verdict::kOk;
  std::string subject;  // e.g. "conf_vyn.json", "endpoint monitoring", ".tmp"
  std::string text;
};

// The findings in the order they were made. The tool exits 0 only when none failed.
class Report {
 public:
  void Ok(std::string subject, std::string text);
  void Warn(std::string subject, std::string text);
  void Fail(std::string subject, std::string text);
  void Add(Finding finding);

  const std::vector<Finding>& Findings() const { return findings_; }
  bool Failed() const;
  // The findings of `subject` alone.
  std::vector<Finding> About(std::string_view subject) const;

  // "ok    subject: text", "warn  ...", "FAIL  ...", one line each, then a closing count.
  void Print(std::ostream& out) const;

 private:
  std::vector<Finding> findings_;
};

std::string_view VerdictWord(Verdict verdict);

}  // namespace agent::app::check
