// Placeholder until the first transform lands.
