export { Button } from './Button';
export { Spinner } from './Spinner';
export { Card, Eyebrow, PageHead, Pill, Notice, type Tone } from './bits';
export { Field } from './Field';
export { Toggle } from './Toggle';
export { CopyField } from './CopyField';
export { ProductMark, Wordmark } from './ProductMark';
export * from './Icon';
