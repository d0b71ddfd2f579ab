/*
 * Reduces each metric's samples to medians, a ratio and a verdict, then prints them as a table or
 * writes them as JSON. Nothing is cached: both outputs work the figures out again from the samples
 * in the row, so samples can be added until then. Missing data travels as NaN from the median
 * through the ratio to the verdict, and ends as "-" in the table and null in the JSON. Rows are
 * looked up by metric name and come out in the order they were first asked for.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace bench {

// Takes a copy because it filters and sorts; the row's samples keep their order for the JSON
// arrays.
double median(std::vector<double> v)
{
    // NaN has to go before the sort: it compares false with every number, which breaks the
    // ordering std::sort relies on.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // 4, 1, 3 gives 3; 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Row::ratio() const
{
    const double a = oursMedian(), b = theirsMedian();
    // A reference of 0 counts as no data, so infinity never reaches the verdict from a division by
    // zero.
    if (std::isnan(a) || std::isnan(b) || b == 0)
        return NAN;
    return a / b;
}

std::string Row::met() const
{
    const double a = oursMedian(), b = theirsMedian(), r = ratio();
    bool ok = false;
    switch (goal) {
    case Goal::Info:
        return "-";
    case Goal::AtMostRatio:
        if (std::isnan(r))
            return "-";
        ok = r <= limit;
        break;
    case Goal::AtLeastRatio:
        if (std::isnan(r))
            return "-";
        ok = r >= limit;
        break;
    case Goal::BelowRatio:
        if (std::isnan(r))
            return "-";
        ok = r < limit;
        break;
    // Value and delta goals test the medians, not the ratio, so they still give a verdict when the
    // reference is 0.
    case Goal::AtMostValue:
        if (std::isnan(a))
            return "-";
        ok = a <= limit;
        break;
    case Goal::WithinDelta:
        if (std::isnan(a) || std::isnan(b))
            return "-";
        ok = a - b <= limit;
        break;
    case Goal::NoMoreThan:
        if (std::isnan(a) || std::isnan(b))
            return "-";
        // With a reference of 20 and a limit of 0.5, ours passes up to 20 * 1.1 + 0.5 = 22.5.
        ok = a <= b * 1.1 + limit;
        break;
    case Goal::AbsDelta:
        if (std::isnan(a) || std::isnan(b))
            return "-";
        ok = std::fabs(a - b) <= limit;
        break;
    }
    return ok ? "yes" : "no";
}

Row& Report::row(const std::string& metric, const std::string& unit, const std::string& reference, Goal goal,
                 double limit, const std::string& goalText)
{
    // A metric seen before keeps its first unit, goal and limit; the other arguments are then
    // ignored.
    if (Row* r = find(metric))
        return *r;
    rows_.push_back({metric, unit, reference, goal, limit, goalText, {}, {}, {}});
    return rows_.back();
}

Row* Report::find(const std::string& metric)
{
    for (Row& r : rows_)
        if (r.metric == metric)
            return &r;
    return nullptr;
}

namespace {

std::string number(double v)
{
    if (std::isnan(v))
        return "-";
    char buf[32];
    const double a = std::fabs(v);
    // Fewer decimals as the size grows: 123.4 prints as 123, 12.34 as 12.3, 0.1234 as 0.123.
    std::snprintf(buf, sizeof buf, a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f", v);
    return buf;
}

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string jsonNumber(double v)
{
    // JSON has no literal for NaN or infinity.
    if (std::isnan(v) || std::isinf(v))
        return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string jsonArray(const std::vector<double>& v)
{
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i)
        out += (i ? ", " : "") + jsonNumber(v[i]);
    return out + "]";
}

} // namespace

void Report::print() const
{
    std::printf("\n%-44s %11s %11s  %-30s %7s  %-26s %s\n", "metric (median)", "Corvane", "reference", "reference is",
                "ratio", "goal", "met?");
    std::printf("%s\n", std::string(142, '-').c_str());
    for (const Row& r : rows_) {
        const std::string metric = r.metric + " [" + r.unit + "]";
        std::printf("%-44s %11s %11s  %-30s %7s  %-26s %s\n", metric.c_str(), number(r.oursMedian()).c_str(),
                    number(r.theirsMedian()).c_str(), r.reference.c_str(), number(r.ratio()).c_str(),
                    r.goalText.c_str(), r.met().c_str());
        if (!r.note.empty())
            std::printf("%-44s %s\n", "", r.note.c_str());
    }
    std::fflush(stdout);
}

bool Report::writeJson(const std::string& path, int reps) const
{
    std::ofstream out(path);
    out << "{\n  \"repetitions\": " << reps << ",\n  \"rows\": [\n";
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& r = rows_[i];
        out << "    {\"metric\": " << jsonString(r.metric) << ", \"unit\": " << jsonString(r.unit)
            << ", \"corvane\": " << jsonNumber(r.oursMedian()) << ", \"reference\": " << jsonNumber(r.theirsMedian())
            << ", \"reference_is\": " << jsonString(r.reference) << ", \"ratio\": " << jsonNumber(r.ratio())
            << ", \"goal\": " << jsonString(r.goalText) << ", \"met\": " << jsonString(r.met())
            << ", \"note\": " << jsonString(r.note) << ", \"corvane_samples\": " << jsonArray(r.ours)
            << ", \"reference_samples\": " << jsonArray(r.theirs) << "}" << (i + 1 < rows_.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
    // A file that could not be opened leaves the stream failed through all the writes, so the
    // result is false.
    return bool(out);
}

} // namespace bench
