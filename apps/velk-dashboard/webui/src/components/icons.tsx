// The page's icon set: the filled Material Design glyphs, drawn inline on a
// 24 by 24 grid in the text colour and, by default, the font's size.
import type { CSSProperties, SVGProps } from 'react';
import adminShieldSvg from '@material-design-icons/svg/filled/admin_panel_settings.svg?raw';
import checkCircleSvg from '@material-design-icons/svg/filled/check_circle.svg?raw';
import codeSvg from '@material-design-icons/svg/filled/code.svg?raw';
import binCrossSvg from '@material-design-icons/svg/filled/delete_forever.svg?raw';
import binSvg from '@material-design-icons/svg/filled/delete.svg?raw';
import serverSvg from '@material-design-icons/svg/filled/dns.svg?raw';
import fingerprintSvg from '@material-design-icons/svg/filled/fingerprint.svg?raw';
import infoOutlineSvg from '@material-design-icons/svg/outlined/info.svg?raw';
import infoSvg from '@material-design-icons/svg/filled/info.svg?raw';
import padlockSvg from '@material-design-icons/svg/filled/lock.svg?raw';
import searchSvg from '@material-design-icons/svg/filled/search.svg?raw';
import gearSvg from '@material-design-icons/svg/filled/settings.svg?raw';
import errorSvg from '@material-design-icons/svg/filled/error.svg?raw';
import warningOutlineSvg from '@material-design-icons/svg/filled/warning_amber.svg?raw';
import warningSvg from '@material-design-icons/svg/filled/warning.svg?raw';
import browserSvg from '@material-design-icons/svg/filled/web_asset.svg?raw';
import keySvg from '@material-design-icons/svg/filled/key.svg?raw';
import qrCodeSvg from '@material-design-icons/svg/filled/qr_code.svg?raw';
import plusSvg from '@material-design-icons/svg/filled/add.svg?raw';
import copySvg from '@material-design-icons/svg/filled/content_copy.svg?raw';
import linkOffSvg from '@material-design-icons/svg/filled/link_off.svg?raw';
import linkSvg from '@material-design-icons/svg/filled/link.svg?raw';
import saveSvg from '@material-design-icons/svg/filled/save.svg?raw';
import autoBrightnessSvg from '@material-design-icons/svg/filled/brightness_auto.svg?raw';
import moonSvg from '@material-design-icons/svg/filled/dark_mode.svg?raw';
import sunSvg from '@material-design-icons/svg/filled/light_mode.svg?raw';
import devicesSvg from '@material-design-icons/svg/filled/devices.svg?raw';
import storageSvg from '@material-design-icons/svg/filled/storage.svg?raw';
import laptopSvg from '@material-design-icons/svg/filled/laptop.svg?raw';
import phoneSvg from '@material-design-icons/svg/filled/smartphone.svg?raw';
import routerSvg from '@material-design-icons/svg/filled/router.svg?raw';
import securitySvg from '@material-design-icons/svg/filled/security.svg?raw';
import pencilSvg from '@material-design-icons/svg/filled/edit.svg?raw';
import imageSvg from '@material-design-icons/svg/filled/image.svg?raw';
import appsSvg from '@material-design-icons/svg/filled/apps.svg?raw';
import backArrowSvg from '@material-design-icons/svg/filled/arrow_back.svg?raw';
import checkSvg from '@material-design-icons/svg/filled/check.svg?raw';
import chevronLeftSvg from '@material-design-icons/svg/filled/chevron_left.svg?raw';
import closeSvg from '@material-design-icons/svg/filled/close.svg?raw';
import chevronUpSvg from '@material-design-icons/svg/filled/expand_less.svg?raw';
import chevronDownSvg from '@material-design-icons/svg/filled/expand_more.svg?raw';
import moreSvg from '@material-design-icons/svg/filled/more_vert.svg?raw';
import refreshSvg from '@material-design-icons/svg/filled/refresh.svg?raw';
import wirelessSvg from '@material-design-icons/svg/filled/wifi.svg?raw';
import peopleSvg from '@material-design-icons/svg/filled/people.svg?raw';
import bellSvg from '@material-design-icons/svg/filled/notifications.svg?raw';
import groupSvg from '@material-design-icons/svg/filled/group.svg?raw';
import personAddSvg from '@material-design-icons/svg/filled/person_add.svg?raw';
import personRemoveSvg from '@material-design-icons/svg/filled/person_remove.svg?raw';
import personSvg from '@material-design-icons/svg/filled/person.svg?raw';
import globeOffSvg from '@material-design-icons/svg/filled/public_off.svg?raw';
import globeSvg from '@material-design-icons/svg/filled/public.svg?raw';

export interface IconProps extends Omit<SVGProps<SVGSVGElement>, 'color'> {
  size?: string | number;
  color?: string;
  title?: string;
}

interface Shape {
  tag: 'path' | 'circle';
  attrs: Record<string, string>;
}

const ATTR_NAMES: Record<string, string> = { 'fill-rule': 'fillRule', 'clip-rule': 'clipRule' };

/** The drawing's child elements, read from the glyph's SVG text once. */
export function parseShapes(svg: string): Shape[] {
  const shapes: Shape[] = [];
  for (const m of svg.matchAll(/<(path|circle)\s([^>]*?)\/?>/g)) {
    const attrs: Record<string, string> = {};
    for (const a of m[2].matchAll(/([\w-]+)="([^"]*)"/g)) attrs[ATTR_NAMES[a[1]] ?? a[1]] = a[2];
    shapes.push({ tag: m[1] as Shape['tag'], attrs });
  }
  return shapes;
}

function makeIcon(svg: string) {
  const shapes = parseShapes(svg);
  return function Icon({ size = '1em', color, className, style, title, ...rest }: IconProps) {
    const merged: CSSProperties = { ...(color ? { color } : null), ...style };
    return (
      <svg
        stroke="currentColor"
        fill="currentColor"
        strokeWidth={0}
        viewBox="0 0 24 24"
        {...rest}
        className={className}
        style={merged}
        width={size}
        height={size}
        xmlns="http://www.w3.org/2000/svg"
      >
        {title ? <title>{title}</title> : null}
        <path fill="none" d="M0 0h24v24H0z" />
        {shapes.map((s, i) => (s.tag === 'path' ? <path key={i} {...s.attrs} /> : <circle key={i} {...s.attrs} />))}
      </svg>
    );
  };
}

export const AdminShieldIcon = makeIcon(adminShieldSvg);
export const CheckCircleIcon = makeIcon(checkCircleSvg);
export const CodeIcon = makeIcon(codeSvg);
export const BinCrossIcon = makeIcon(binCrossSvg);
export const BinIcon = makeIcon(binSvg);
export const ServerIcon = makeIcon(serverSvg);
export const FingerprintIcon = makeIcon(fingerprintSvg);
export const InfoOutlineIcon = makeIcon(infoOutlineSvg);
export const InfoIcon = makeIcon(infoSvg);
export const PadlockIcon = makeIcon(padlockSvg);
export const SearchIcon = makeIcon(searchSvg);
export const GearIcon = makeIcon(gearSvg);
export const ErrorIcon = makeIcon(errorSvg);
export const WarningOutlineIcon = makeIcon(warningOutlineSvg);
export const WarningIcon = makeIcon(warningSvg);
export const BrowserIcon = makeIcon(browserSvg);
export const KeyIcon = makeIcon(keySvg);
export const QrCodeIcon = makeIcon(qrCodeSvg);
export const PlusIcon = makeIcon(plusSvg);
export const CopyIcon = makeIcon(copySvg);
export const LinkOffIcon = makeIcon(linkOffSvg);
export const LinkIcon = makeIcon(linkSvg);
export const SaveIcon = makeIcon(saveSvg);
export const AutoBrightnessIcon = makeIcon(autoBrightnessSvg);
export const MoonIcon = makeIcon(moonSvg);
export const SunIcon = makeIcon(sunSvg);
export const DevicesIcon = makeIcon(devicesSvg);
export const StorageIcon = makeIcon(storageSvg);
export const LaptopIcon = makeIcon(laptopSvg);
export const PhoneIcon = makeIcon(phoneSvg);
export const RouterIcon = makeIcon(routerSvg);
export const SecurityIcon = makeIcon(securitySvg);
export const PencilIcon = makeIcon(pencilSvg);
export const ImageIcon = makeIcon(imageSvg);
export const AppsIcon = makeIcon(appsSvg);
export const BackArrowIcon = makeIcon(backArrowSvg);
export const CheckIcon = makeIcon(checkSvg);
export const ChevronLeftIcon = makeIcon(chevronLeftSvg);
export const CloseIcon = makeIcon(closeSvg);
export const ChevronUpIcon = makeIcon(chevronUpSvg);
export const ChevronDownIcon = makeIcon(chevronDownSvg);
export const MoreIcon = makeIcon(moreSvg);
export const RefreshIcon = makeIcon(refreshSvg);
export const WirelessIcon = makeIcon(wirelessSvg);
export const PeopleIcon = makeIcon(peopleSvg);
export const BellIcon = makeIcon(bellSvg);
export const GroupIcon = makeIcon(groupSvg);
export const PersonAddIcon = makeIcon(personAddSvg);
export const PersonRemoveIcon = makeIcon(personRemoveSvg);
export const PersonIcon = makeIcon(personSvg);
export const GlobeOffIcon = makeIcon(globeOffSvg);
export const GlobeIcon = makeIcon(globeSvg);
