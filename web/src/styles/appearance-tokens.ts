// The small pages load the tokens as a style sheet of their own.
import './appearance-tokens.css';
