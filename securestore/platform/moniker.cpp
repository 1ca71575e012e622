// The default monikers of the platform id: "zarvo", an adjective, an animal.
#include "internal.h"

// Turns a number and a position into one word of a moniker. Position 0 is fixed, while positions 1
// and 2 pick from the two tables by remainder, so equal inputs give equal words. The returned
// strings are static and must not be freed. Adding, removing or reordering entries changes which
// word a number selects, and with it the names built from these tables.
const char *const adjectives[DOV_ADJECTIVE_COUNT] = {
    "adored", "altruistic", "anxious", "artistic", "awesome", "awkward", "bitter", "bogus", "bossy",
    "brilliant", "busy", "buzzing", "carefree", "clever", "colossal", "composed", "creepy",
    "critical", "dazzling", "defiant", "dependable", "dimpled", "distorted", "droopy", "eager",
    "elastic", "enlightened", "envious", "excitable", "extroverted", "fair", "feisty", "flamboyant",
    "focused", "friendly", "frivolous", "gargantuan", "glamorous", "gorgeous", "grandiose",
    "gregarious", "gullible", "happy", "hasty", "healthy", "hilarious", "honest", "husky",
    "idealistic", "imaginary", "impressive", "infamous", "infatuated", "interesting", "jaded",
    "jittery", "jovial", "jubilant", "judicious", "jumpy", "keen", "kind", "klutzy", "knowing",
    "kooky", "lanky", "legitimate", "likable", "livid", "lovable", "lumbering", "majestic",
    "mediocre", "mellow", "misguided", "motionless", "mysterious", "naive", "needy", "nervous",
    "nimble", "nocturnal", "nutty", "obvious", "odd", "optimistic", "ordinary", "outlandish",
    "outstanding", "peaceful", "piercing", "polished", "prestigious", "pretty", "punctual",
    "quaint", "quiet", "quixotic", "reckless", "realistic", "respectful", "repulsive", "rowdy",
    "sarcastic", "shocked", "smug", "somber", "studious", "subdued", "talkative", "terrific",
    "thirsty", "tidy", "trifling", "trustworthy", "unaware", "unique", "unkempt", "unsightly",
    "unusual", "vague", "vapid", "vengeful", "vigorous", "virtuous", "vivid", "warped", "weird",
    "whimsical", "wiggly", "witty", "wrathful", "young", "youthful", "zany", "zealous",
};

// The order is not strictly alphabetical ("bear" comes before "barracuda", "cat" before "camel"),
// and sorting it would change the selected animals. Too many entries for DOV_ANIMAL_COUNT do not
// compile; too few leave null pointers at the end, which the lookup would return as if there were
// no moniker.
const char *const animals[DOV_ANIMAL_COUNT] = {
    "aardvark", "alligator", "alpaca", "ant", "anteater", "armadillo", "baboon", "badger", "bear",
    "barracuda", "bee", "bison", "boar", "buffalo", "cat", "camel", "caribou", "cheetah", "chicken",
    "chimpanzee", "coyote", "dinosaur", "dog", "dolphin", "duck", "dragonfly", "deer", "eagle",
    "eel", "elephant", "emu", "falcon", "flamingo", "fox", "frog", "giraffe", "gazelle", "gnu",
    "goat", "goose", "gorilla", "grasshopper", "hamster", "hawk", "hedgehog", "hornet", "horse",
    "hyena", "jackal", "jaguar", "jellyfish", "jayhawk", "kangaroo", "koala", "leopard", "lion",
    "llama", "lobster", "manatee", "meerkat", "monkey", "moose", "mosquito", "mule", "newt",
    "octopus", "opossum", "ostrich", "otter", "panther", "parrot", "penguin", "pig", "porcupine",
    "rabbit", "raccoon", "raven", "reindeer", "rhinoceros", "salamander", "salmon", "scorpion",
    "seal", "shark", "sheep", "skunk", "snake", "spider", "squid", "squirrel", "stingray", "tiger",
    "toad", "turkey", "turtle", "viper", "vulture", "walrus", "wasp", "weasel", "whale", "wolf",
    "wolverine", "woodpecker", "yak", "zebra",
};

extern "C" const char *dovpi_get_default_moniker(uint32_t word, uint32_t index) {
    switch (index) {
    case 0: return "zarvo";
    // The remainder keeps the index inside the table for every word: 2 gives "anxious", and so
    // does DOV_ADJECTIVE_COUNT + 2.
    case 1: return adjectives[word % DOV_ADJECTIVE_COUNT];
    case 2: return animals[word % DOV_ANIMAL_COUNT];
    // Null means that no moniker exists at this position, and a caller that counts upwards can
    // stop here.
    default: return nullptr;
    }
}
