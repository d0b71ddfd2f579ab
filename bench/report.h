#pragma once
// The bench's results: one row per metric with every sample of ours and of
// the reference, shown as medians in a table and written as JSON.

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace bench {

double median(std::vector<double> v); // NaN when empty

enum class Goal {
    Info,         // shown for information
    AtMostRatio,  // ratio <= limit
    BelowRatio,   // ratio < limit
    AtMostValue,  // ours <= limit (absolute, in the row's unit)
    WithinDelta,  // ours - reference <= limit
    NoMoreThan,   // ours <= reference * 1.1 + limit (noise allowance)
    AtLeastRatio, // ratio >= limit
    AbsDelta,     // |ours - reference| <= limit
};

struct Row {
    std::string metric;
    std::string unit;
    std::string reference; // what the reference is
    Goal goal = Goal::Info;
    double limit = 0;
    std::string goalText;
    std::vector<double> ours, theirs;
    std::string note; // extra facts (e.g. the largest sample step)

    double oursMedian() const { return median(ours); }
    double theirsMedian() const { return median(theirs); }
    double ratio() const;
    // "yes", "no" or "-" (no goal, or no data).
    std::string met() const;
};

class Report {
  public:
    Row& row(const std::string& metric, const std::string& unit, const std::string& reference, Goal goal, double limit,
             const std::string& goalText);
    Row* find(const std::string& metric);
    void print() const;
    bool writeJson(const std::string& path, int reps) const;

  private:
    std::deque<Row> rows_; // a deque: rows keep their address as more are added
};

} // namespace bench
