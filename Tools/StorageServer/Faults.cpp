/*
 * Keeps a mutex-guarded list of fault rules and hands out the ones that fit a request. take()
 * returns every matching rule other than SOAP faults, while takeSoapFault() returns just the first
 * one for an operation; both give out copies and count the stored rule down. A rule leaves the
 * list when its count reaches 0, and a negative count is not lowered, so such a rule stays until
 * clear().
 */
#include "Tools/StorageServer/Faults.h"

#include <algorithm>
#include <utility>

namespace StorageServer {

namespace {

bool pathMatches(const FaultRule& rule, const std::string& path)
{
    if (rule.path.empty() || rule.path == path) {
        return true;
    }
    if (!rule.prefix) {
        return false;
    }
    std::string base = rule.path;
    if (base.back() != '/') {
        base += '/';
    }
    // The added slash makes a rule for "/a" cover "/a/b" but not "/ab".
    return path.compare(0, base.size(), base) == 0;
}

} // namespace

void FaultRegistry::add(FaultRule rule)
{
    std::lock_guard lock(mutex_);
    // A full list ignores the new rule; the caller can tell only through size().
    if (rules_.size() < 10000) {
        rules_.push_back(std::make_shared<FaultRule>(std::move(rule)));
    }
}

void FaultRegistry::clear()
{
    std::lock_guard lock(mutex_);
    rules_.clear();
}

std::vector<std::shared_ptr<const FaultRule>> FaultRegistry::take(const std::string& method,
    const std::string& path, const std::string& clientId)
{
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const FaultRule>> matched;
    for (auto& rule : rules_) {
        if (rule->kind == FaultKind::SoapFault || rule->remaining == 0) {
            continue;
        }
        if ((rule->method.empty() || rule->method == method) && pathMatches(*rule, path)
            && (rule->clientId.empty() || rule->clientId == clientId)) {
            // Copied before the countdown, so the caller sees the old count and later changes to
            // the stored rule do not reach it.
            matched.push_back(std::make_shared<const FaultRule>(*rule));
            if (rule->remaining > 0) {
                --rule->remaining;
            }
        }
    }
    // Removal waits until the loop is over, because erasing inside it would invalidate the
    // iteration.
    std::erase_if(rules_, [](const auto& rule) { return rule->remaining == 0; });
    return matched;
}

std::shared_ptr<const FaultRule> FaultRegistry::takeSoapFault(const std::string& operation)
{
    std::lock_guard lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        auto& rule = *it;
        if (rule->kind != FaultKind::SoapFault || rule->remaining == 0
            || !(rule->operation.empty() || rule->operation == operation)) {
            continue;
        }
        auto copy = std::make_shared<const FaultRule>(*rule);
        // A count of 1 becomes 0 and the rule goes; -1 skips the countdown. `it` is invalid after
        // the erase, so the function must return now.
        if (rule->remaining > 0 && --rule->remaining == 0) {
            rules_.erase(it);
        }
        return copy;
    }
    return nullptr;
}

std::size_t FaultRegistry::size() const
{
    std::lock_guard lock(mutex_);
    return rules_.size();
}

int FaultRegistry::kindFromName(const std::string& name)
{
    static const std::pair<const char*, int> names[] = {
        {"status", FaultKind::Status},
        {"early-reply", FaultKind::EarlyReply},
        {"cut-body", FaultKind::CutBody},
        {"delay", FaultKind::Delay},
        {"omit-date", FaultKind::OmitDate},
        {"omit-obj-id", FaultKind::OmitObjectId},
        {"ignore-noroot", FaultKind::IgnoreNoRoot},
        {"invalid-xml", FaultKind::InvalidXml},
        {"soap-fault", FaultKind::SoapFault},
        {"drop", FaultKind::Drop},
    };
    for (const auto& [text, kind] : names) {
        if (name == text) {
            return kind;
        }
    }
    // 0 is free to mean unknown because the kinds start at 1.
    return 0;
}

} // namespace StorageServer
