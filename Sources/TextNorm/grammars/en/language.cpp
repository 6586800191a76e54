#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

Language language() {
    const LanguageNumbers n = numbers();
    Language language{"en",
                      n,
                      true,
                      {cardinalClass(n), ordinal(), decimal(), fraction(), money(), measure(), time(), date(),
                       telephone(), electronic(), whitelist()},
                      postprocess()};
    // What goes on with a time ("5 p.m. Eastern", "9 a.m. Monday", "5 p.m. March 3").
    language.continuingWords = {
        "EST",      "EDT",       "CST",       "CDT",      "MST",      "MDT",      "PST",       "PDT",     "AKST",
        "AKDT",     "HST",       "GMT",       "UTC",      "BST",      "CET",      "CEST",      "EET",     "EEST",
        "WET",      "IST",       "JST",       "KST",      "AEST",     "AEDT",     "ET",        "CT",      "MT",
        "PT",       "Eastern",   "Central",   "Mountain", "Pacific",  "Atlantic", "Alaska",    "Hawaii",  "Greenwich",
        "Monday",   "Tuesday",   "Wednesday", "Thursday", "Friday",   "Saturday", "Sunday",    "Mon",     "Tue",
        "Tues",     "Wed",       "Thu",       "Thurs",    "Fri",      "Sat",      "Sun",       "January", "February",
        "March",    "April",     "May",       "June",     "July",     "August",   "September", "October", "November",
        "December", "Jan",       "Feb",       "Mar",      "Apr",      "Jun",      "Jul",       "Aug",     "Sep",
        "Sept",     "Oct",       "Nov",       "Dec"};
    // A title may also end a sentence ("I met the Dr. Then I left."): these words open the next one, and
    // no name is written like them.
    language.openingWords = {"Then",       "We",    "They",     "She",       "It",    "But", "However",
                             "Afterwards", "Today", "Tomorrow", "Yesterday", "There", "This"};
    return language;
}

}  // namespace textnorm::grammars::en
