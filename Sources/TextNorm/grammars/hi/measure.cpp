/*
 * Classifies Hindi measures, a number followed by a unit written in Latin or Devanagari, and reads
 * them as number words and a unit name.
 */
#include "TextNorm/grammars/amounts.hpp"
#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

// "5 kg" पाँच किलोग्राम, "1 h" एक घंटा, "3 h" तीन घंटे, "2.5 km" दो दशमलव पाँच किलोमीटर, "50%" पचास प्रतिशत.
ClassGrammar measure() {
    // Each row gives the written forms, then the singular and plural names; only hours differ
    // between the two.
    const std::vector<UnitForms> units = {
        {{"mm"}, "मिलीमीटर", "मिलीमीटर"},
        {{"cm", "सेमी"}, "सेंटीमीटर", "सेंटीमीटर"},
        {{"m"}, "मीटर", "मीटर"},
        {{"km", "किमी"}, "किलोमीटर", "किलोमीटर"},
        {{"mg"}, "मिलीग्राम", "मिलीग्राम"},
        {{"g"}, "ग्राम", "ग्राम"},
        {{"kg", "किग्रा"}, "किलोग्राम", "किलोग्राम"},
        {{"ml"}, "मिलीलीटर", "मिलीलीटर"},
        {{"l", "L"}, "लीटर", "लीटर"},
        {{"s"}, "सेकंड", "सेकंड"},
        {{"min"}, "मिनट", "मिनट"},
        {{"h"}, "घंटा", "घंटे"},
        {{"MB"}, "मेगाबाइट", "मेगाबाइट"},
        {{"GB"}, "गीगाबाइट", "गीगाबाइट"},
        {{"km/h"}, "किलोमीटर प्रति घंटा", "किलोमीटर प्रति घंटा"},
        {{"°C"}, "डिग्री सेल्सियस", "डिग्री सेल्सियस"},
        {{"°"}, "डिग्री", "डिग्री"},
        {{"%"}, "प्रतिशत", "प्रतिशत"},
    };
    const Fst classify = measureClassify(units, integerDigits(), numbers(), false, ".");
    const Fst text = plus(anyByteExcept("\"\\"));
    // verbalize does not choose between singular and plural: it copies the units field, so the
    // form is settled when classifying.
    const Fst verbalize = tokenOf(
        wrapped("measure",
                concat({optional(negativeField(numbers())), field("integer_part", quoted(integerWords())),
                        optional(concat({insert(" दशमलव "), field("fractional_part", quoted(digitWords()))})),
                        insert(" "), field("units", quoted(text)), preserveOrderField()})));
    return {"measure", classify, verbalize, 0.0f, writtenWithStop(units)};
}

}  // namespace textnorm::grammars::hi
