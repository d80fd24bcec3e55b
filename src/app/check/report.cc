#include "app/check/report.h"

#include <algorithm>

namespace agent::app::check {

std::string_view VerdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk: return "ok";
    case Verdict::kWarn: return "warn";
    case Verdict::kFail: return "FAIL";
  }
  return "?";
}

void Report::Ok(std::string subject, std::string text) { Add({Verdict::kOk, std::move(subject), std::move(text)}); }
void Report::Warn(std::string subject, std::string text) {
  Add({Verdict::kWarn, std::move(subject), std::move(text)});
}
void Report::Fail(std::string subject, std::string text) {
  Add({Verdict::kFail, std::move(subject), std::move(text)});
}
void Report::Add(Finding finding) { findings_.push_back(std::move(finding)); }

bool Report::Failed() const {
  return std::any_of(findings_.begin(), findings_.end(), [](const Finding& f) { return f.verdict == Verdict::kFail; });
}

std::vector<Finding> Report::About(std::string_view subject) const {
  std::vector<Finding> out;
  for (const auto& f : findings_) {
    if (f.subject == subject) out.push_back(f);
  }
  return out;
}

void Report::Print(std::ostream& out) const {
  int counts[3] = {0, 0, 0};
  for (const auto& f : findings_) {
    ++counts[static_cast<int>(f.verdict)];
    std::string word(VerdictWord(f.verdict));
    word.resize(6, ' ');
    out << word << f.subject << ": " << f.text << "\n";
  }
  out << counts[0] << " ok, " << counts[1] << " warn, " << counts[2] << " FAIL\n";
}

}  // namespace agent::app::check
