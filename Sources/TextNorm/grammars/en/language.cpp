/*
 * Assembles the English language from four parts: its number words, a flag set to true, its
 * classes and its postprocess step. It then fills three word lists on the result. The first list
 * holds words that may follow a time and stay with it: time zones, weekdays and months in full and
 * short forms. The second holds capitalised words that open a new sentence after an abbreviation.
 * The third holds the articles that open one only before a lower-case word. Each call builds the
 * whole value afresh, including every class grammar.
 */
#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

Language language() {
    // numbers() is called once here, and the same value goes both to the Language and to
    // cardinalClass.
    const LanguageNumbers n = numbers();
    // Only classes listed here take part. A class declared in en.hpp but left out of this list is
    // never united into classify. Moving an entry changes the order of the union.
    Language language{"en",
                      n,
                      true,
                      {cardinalClass(n), ordinal(), decimal(), fraction(), money(), measure(), time(), date(),
                       telephone(), electronic(), whitelist()},
                      postprocess()};
    // What goes on with a time ("5 p.m. Eastern", "9 a.m. Monday", "5 p.m. March 3").
    language.continuingWords = {
        "EST",      "EDT",      "CST",    "CDT",       "MST",       "MDT",      "PST",       "PDT",
        "AKST",     "AKDT",     "HST",    "GMT",       "UTC",       "BST",      "CET",       "CEST",
        "EET",      "EEST",     "WET",    "IST",       "JST",       "KST",      "AEST",      "AEDT",
        "ET",       "CT",       "MT",     "PT",        "Eastern",   "Central",  "Mountain",  "Pacific",
        "Atlantic", "Alaska",   "Hawaii", "Greenwich", "Monday",    "Tuesday",  "Wednesday", "Thursday",
        "Friday",   "Saturday", "Sunday", "Mon",       "Tue",       "Tues",     "Wed",       "Thu",
        "Thurs",    "Fri",      "Sat",    "Sun",       "January",   "February", "March",     "April",
        "May",      "June",     "July",   "August",    "September", "October",  "November",  "December",
        "Jan",      "Feb",      "Mar",    "Apr",       "Jun",       "Jul",      "Aug",       "Sep",
        "Sept",     "Oct",      "Nov",    "Dec"};
    // Names, and the words of a name, go on after an abbreviation ("Jr. Day", "Sr. Lopez"): these open the
    // next sentence ("Jr. Then", "Inc. They", "Ave. Bring your laptop"), and so do the articles before a
    // word in lower case ("Inc. The board", but "e.g. The Beatles").
    language.openingWords = {
        "I",           "I'm",      "I've",      "I'll",       "I'd",       "You",
        "He",          "She",      "It",        "It's",       "We",        "We're",
        "We'll",       "They",     "They're",   "My",         "Your",      "His",
        "Her",         "Its",      "Our",       "Their",      "This",      "That",
        "These",       "Those",    "There",     "Here",       "Then",      "However",
        "Afterwards",  "Later",    "Meanwhile", "Now",        "Today",     "Tomorrow",
        "Yesterday",   "Tonight",  "Still",     "Also",       "Finally",   "Next",
        "Soon",        "Instead",  "Otherwise", "Therefore",  "Thus",      "Moreover",
        "Furthermore", "Besides",  "Indeed",    "Perhaps",    "Maybe",     "Unfortunately",
        "Fortunately", "Actually", "Anyway",    "Again",      "Sometimes", "Usually",
        "Often",       "Please",   "Yes",       "Thanks",     "Well",      "And",
        "But",         "Or",       "So",        "Yet",        "Because",   "Although",
        "Though",      "If",       "When",      "While",      "Since",     "Unless",
        "After",       "Before",   "Once",      "As",         "What",      "Why",
        "How",         "Where",    "Which",     "Is",         "Are",       "Do",
        "Does",        "Did",      "Can",       "Could",      "Would",     "Should",
        "Let's",       "In",       "On",        "At",         "For",       "With",
        "From",        "During",   "Without",   "About",      "Despite",   "Until",
        "Everyone",    "Nobody",   "Nothing",   "Everything", "Something", "Someone",
        "Some",        "Many",     "Most",      "All",        "Each",      "Every",
        "Both",        "No",       "Not",       "Bring",      "Send",      "Let",
        "Don't",       "Remember", "Note"};
    // The three articles are kept apart from openingWords because they open a sentence only when
    // the next word is in lower case.
    language.openingBeforeLowerCase = {"The", "A", "An"};
    return language;
}

}  // namespace textnorm::grammars::en
