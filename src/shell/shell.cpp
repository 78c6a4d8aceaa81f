// Anchor so the shell library is never empty.
namespace ovrin::shell { int anchor = 0; }
