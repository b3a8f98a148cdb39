// Season icons of the header clock.
export { Leaf, Snowflake, Sprout, Sun } from 'lucide-preact';
