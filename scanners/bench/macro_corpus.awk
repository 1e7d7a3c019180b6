# Generates macro-language sources of typical shape: definitions, formats
# with their fields, global variable lists, then macros and functions whose
# bodies hold statements, comments and strings.
#   awk -v seed=1 -v files=COUNT -v dir=DIR -f macro_corpus.awk
function w() { return words[1 + int(rand() * nw)] }
function body(n, ind,   i, r) {
    for (i = 0; i < n; i++) {
        r = int(rand() * 18)
        if (r == 0) printf "%s' %s the %s first, as the %s of the %s needs it\n", ind, w(), w(), w(), w() > out
        else if (r == 1) printf "%s%s = %s + %d\n", ind, w(), w(), int(rand() * 100) > out
        else if (r == 2) printf "%sif %s > %d then\n%s    call %s(%s, \"%s\")\n%selse\n%s    %s = 0\n%sendif\n", ind, w(), int(rand() * 9), ind, w(), w(), w(), ind, ind, w(), ind > out
        else if (r == 3) printf "%sfor %s = 1 to %s\n%s    %s@ %s\n%snext %s\n", ind, w(), w(), ind, w(), w(), ind, w() > out
        else if (r == 4) printf "%swhile not done(%s)\n%s    %s = next(%s)\nwend\n", ind, w(), ind, w(), w() > out
        else if (r == 5) printf "%svar %s, %s\n", ind, w(), w() > out
        else if (r == 6) printf "%sprint \"%s: \" & %s   ' %s\n", ind, w(), w(), w() > out
        else if (r == 7) printf "%son error goto %sFailed\n", ind, w() > out
        else if (r == 8) printf "%s/* %s the %s\n%s   before the %s */\n", ind, w(), w(), ind, w() > out
        else if (r == 9) printf "%sreturn %s\n", ind, w() > out
        else printf "%s%s.%s = %s(%s.%s, %s_%s) * %d + %s\n", ind, w(), w(), w(), w(), w(), w(), w(), int(rand() * 50), w() > out
    }
}
BEGIN {
    srand(seed)
    nw = split("item list value count name total path index entry result buffer size label text state option file line data key", words, " ")
    for (f = 0; f < files; f++) {
        out = dir "/g" f ".mac"
        printf "' %s.mac: %s and %s of the %s\n\n", w(), w(), w(), w() > out
        for (i = 0; i < 4; i++) printf "\tdefine %s_%d %d\n", toupper(w()), i, int(rand() * 1000) > out
        for (i = 0; i < 3; i++) {
            printf "\nformat Rec%d_%d %s, %s,\n    format Rec%d %s, %s\n", f, i, w(), w(), i, w(), w() > out
        }
        printf "\nvar format Rec%d_0 current\nvar %s, %s, %s\n", f, w(), w(), w() > out
        for (m = 0; m < 24; m++) {
            if (m % 3 == 0) { head = "Function"; tail = "EndFunction" } else { head = "Macro"; tail = "EndMacro" }
            printf "\n' %s the %s\n%s %s%d\n", w(), w(), head, w(), m > out
            body(8 + int(rand() * 12), "    ")
            printf "%s\n", tail > out
        }
        close(out)
    }
}
