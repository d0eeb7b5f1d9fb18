// A seam for the tests inside the schema's transaction.
#pragma once

namespace torvane {

// Called inside the schema's transaction of every open, once the store's
// schema lock (if it has one) is held and the schema is written, just before
// the commit. A test holds the transaction open there until the other
// openers have come as far as they can, so that a missing lock shows on every
// run instead of on most. Null (the default): nothing is called.
using SchemaHeldHook = void (*)();
void set_schema_held_hook(SchemaHeldHook hook);

} // namespace torvane
