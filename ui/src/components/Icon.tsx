import type { ReactNode } from 'react';

export interface IconProps {
  size?: number;
  className?: string;
  strokeWidth?: number;
}

/** One stroked drawing in a 24-unit box, in the current text colour. */
export function Icon({ size = 20, className, strokeWidth = 1.7, children }: IconProps & { children: ReactNode }) {
  return (
    <svg
      className={className ? `icon ${className}` : 'icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

const drawing = (d: string, defaultStroke?: number) =>
  function IconDrawing(props: IconProps) {
    return (
      <Icon {...props} strokeWidth={props.strokeWidth ?? defaultStroke}>
        <path d={d} />
      </Icon>
    );
  };

export const GamepadIcon = drawing(
  'M7 8h10a4 4 0 0 1 4 4v2.5a2.5 2.5 0 0 1-4.6 1.4L15 14H9l-1.4 1.9A2.5 2.5 0 0 1 3 14.5V12a4 4 0 0 1 4-4zM8 10.5v3M6.5 12h3M15.5 11.5h.01M17.5 13h.01',
);
export const TagIcon = drawing('M3.5 12.2V4.5a1 1 0 0 1 1-1h7.7l8.3 8.3a1.4 1.4 0 0 1 0 2l-6.7 6.7a1.4 1.4 0 0 1-2 0zM8 8h.01');
export const ChatIcon = drawing(
  'M4 5.5A2.5 2.5 0 0 1 6.5 3h11A2.5 2.5 0 0 1 20 5.5v8a2.5 2.5 0 0 1-2.5 2.5H10l-4.5 4v-4H6.5A2.5 2.5 0 0 1 4 13.5zM8.5 9.5h.01M12 9.5h.01M15.5 9.5h.01',
);
export const PersonIcon = drawing('M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4.5 20a7.5 7.5 0 0 1 15 0');
export const CopyIcon = drawing('M9 9h10.5v10.5H9zM15 9V4.5H4.5V15H9');
export const CheckIcon = drawing('M5 12.5l4.5 4.5L19 7.5', 2);
export const CloseIcon = drawing('M6 6l12 12M18 6L6 18', 1.3);
export const MinusIcon = drawing('M5.5 12h13', 1.3);
export const CompactIcon = drawing('M4 5h16v14H4zM12.5 12.5h5v4h-5z', 1.3);
export const ExpandIcon = drawing('M14 4h6v6M20 4l-7 7M10 20H4v-6M4 20l7-7', 1.5);
export const UploadIcon = drawing('M12 15V4M7.5 8.5L12 4l4.5 4.5M4 14.5V19a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-4.5');
export const BackIcon = drawing('M19 12H5M11 6l-6 6 6 6');
export const ExternalIcon = drawing('M14 4h6v6M20 4l-8.5 8.5M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5');
export const SendIcon = drawing('M20.5 3.5L10 14M20.5 3.5l-6.5 17-4-6.5-6.5-4z');
export const SignOutIcon = drawing('M14 4H6a1 1 0 0 0-1 1v14a1 1 0 0 0 1 1h8M10 12h10M17 8.5l3.5 3.5-3.5 3.5');
export const BinIcon = drawing('M4.5 6.5h15M9.5 6.5V4h5v2.5M6.5 6.5l1 13.5h9l1-13.5M10 10.5v6M14 10.5v6');
export const PictureIcon = drawing('M4 5h16v14H4zM4 16l4.5-4.5 4 4 2.5-2.5L20 18M15.5 9h.01');
export const SparklesIcon = drawing(
  'M10 3.5l1.6 4.4 4.4 1.6-4.4 1.6L10 15.5l-1.6-4.4L4 9.5l4.4-1.6zM17.5 14l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8z',
);
export const RetryIcon = drawing('M4.5 12a7.5 7.5 0 0 1 13-5.1L19.5 9M19.5 4v5h-5M19.5 12a7.5 7.5 0 0 1-13 5.1L4.5 15M4.5 20v-5h5');
export const InfoIcon = drawing('M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 11v5.5M12 7.5h.01');
export const WarningIcon = drawing('M12 3.5L2.5 20h19zM12 10v4.5M12 17.5h.01');
